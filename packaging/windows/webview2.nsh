; Whether the Evergreen WebView2 Runtime is installed, the way Microsoft tells installers to
; check: the runtime's client key of EdgeUpdate holds its version in the string value "pv", for
; the machine (a 32-bit key, so under WOW6432Node from this 64-bit installer) or for the user
; (where a per-user install of the runtime writes it). A "pv" that is empty or 0.0.0.0 is what
; an uninstalled runtime leaves behind: not present.
; Kept apart from installer.nsi so that tests/package/webview2_detect_test.sh can compile a
; probe around the very same check and feed it registry keys under Wine.

!include "LogicLib.nsh"

!define WEBVIEW2_CLIENT_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD_URL "https://developer.microsoft.com/microsoft-edge/webview2/"

; Leaves the runtime's version in `out`, or "" when no runtime is installed. Changes $R0 and
; the error flag.
!macro WEBVIEW2_RUNTIME_VERSION out
  StrCpy ${out} ""
  ; The machine first: it serves every user.
  ReadRegStr $R0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT_KEY}" "pv"
  ${If} $R0 != ""
  ${AndIf} $R0 != "0.0.0.0"
    StrCpy ${out} $R0
  ${Else}
    ReadRegStr $R0 HKCU "Software\${WEBVIEW2_CLIENT_KEY}" "pv"
    ${If} $R0 != ""
    ${AndIf} $R0 != "0.0.0.0"
      StrCpy ${out} $R0
    ${EndIf}
  ${EndIf}
  ClearErrors
!macroend
