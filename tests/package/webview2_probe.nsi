; A silent program around the installer's WebView2 Runtime check (packaging/windows/webview2.nsh):
; writes the version it finds, or "none", to detected.txt beside itself.
;   makensis -DOUTFILE=<probe.exe> tests/package/webview2_probe.nsi

Unicode true
Target amd64-unicode
!include "..\..\packaging\windows\webview2.nsh"

Name "WebView2 probe"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent

Var Version

Section
  !insertmacro WEBVIEW2_RUNTIME_VERSION $Version
  ${If} $Version == ""
    StrCpy $Version "none"
  ${EndIf}
  FileOpen $0 "$EXEDIR\detected.txt" w
  FileWrite $0 "$Version"
  FileClose $0
SectionEnd
