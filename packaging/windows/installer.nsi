; The Windows installer of ZAV Nestora: a per-user install, no administrator rights.
;
; Build (Debian's nsis package):
;   makensis -DVERSION=0.0.72 -DPAYLOAD=<program folder> [-DOUTFILE=<installer.exe>]
;            [-DVERSION_QUAD=0.0.72.0] [-DCODESIGN=<signing command>] packaging/windows/installer.nsi
; The program folder holds nestora-desktop.exe and zav-nestora.exe, and may hold
; WebView2Loader.dll and a doc folder (licences and notices); whatever of the optional parts it
; holds is installed. The build stages it (cmake/windows_installer.cmake).
; With CODESIGN (packaging/windows/codesign, which the release build passes), the uninstaller
; the installer writes and the installer itself are signed as makensis makes them.
;
; Command line of the installer:
;   /S        silent; every question takes its default and nothing is shown
;   /RUN      start the shell once the files are in place (what the self-updater passes);
;             when the install fails, start the shell that is installed again, with the reason
;             left in %USERPROFILE%\.zav\data\nestora\desktop\update-failed (UTF-8) for it
;             to show
;   /D=<dir>  another install folder (last argument, no quotes), at most 200 characters
; The program's windows need the Evergreen WebView2 Runtime, which the installer does not bring:
; when none is installed, the finish page says so with the address of Microsoft's download page
; (a silent install only notes it in its details). The exit code stays the same either way.
; Exit codes: 0 installed; 1 cancelled by the user; 2 aborted; 3 the running shell did not let
; go within the wait; 4 a program file could not be written; 5 the shortcut or a registry entry
; could not be written; 6 the install folder is too long. The uninstaller uses 3 and 4 the
; same way, and removes nothing while a program file is in use.

Unicode true
Target amd64-unicode

!ifndef VERSION
  !error "define VERSION, e.g. -DVERSION=0.0.72"
!endif
!ifndef PAYLOAD
  !error "define PAYLOAD, the folder holding nestora-desktop.exe and zav-nestora.exe"
!endif
!ifndef VERSION_QUAD
  ; Windows wants four numbers: 1.2.3-rc.1 becomes 1.2.3.0.
  !searchparse /noerrors "${VERSION}-" "" VERSION_MAJOR "." VERSION_MINOR "." VERSION_PATCH "-"
  !define VERSION_QUAD "${VERSION_MAJOR}.${VERSION_MINOR}.${VERSION_PATCH}.0"
!endif
!define /ifndef OUTFILE "zav-nestora-${VERSION}-setup.exe"
!if ! /FileExists "${PAYLOAD}\nestora-desktop.exe"
  !error "${PAYLOAD}\nestora-desktop.exe is missing"
!endif
!if ! /FileExists "${PAYLOAD}\zav-nestora.exe"
  !error "${PAYLOAD}\zav-nestora.exe is missing"
!endif

!define PRODUCT "ZAV Nestora"
!define PUBLISHER "ZAV"
!define SHELL_EXE "nestora-desktop.exe"
; The shell starts the supervisor it finds beside its own file, under this name.
!define SUPERVISOR_EXE "zav-nestora.exe"
; The shell holds this mutex for as long as it runs.
!define RUNNING_MUTEX "ZAV.Nestora.Desktop.Running"
!define /ifndef RUNNING_WAIT_MS 30000
; A program file that was just let go (a shell or supervisor still ending) is tried again for
; this long before the user is asked, or the silent install fails.
!define WRITABLE_TRIES 20
!define WRITABLE_PAUSE_MS 250
; The self-updater replaces only a folder that holds this file (the shell checks it).
!define INSTALL_MARKER ".nestora-install"
; Where an update that failed leaves its reason for the shell it starts again (the shell's
; data folder under the profile, which the shell reads at start and then removes).
!define DATA_DIR "$PROFILE\.zav\data\nestora\desktop"
!define FAILED_UPDATE_REPORT "update-failed"
; The program is not long-path aware (its manifest says why), so every path in its folder has
; to stay within MAX_PATH, 259 characters. The longest name it makes there is the in-place
; updater's temporary file beside the supervisor under its long name,
; ".zav-nestora-x86_64-pc-windows-msvc.exe-<pid>.tmp" (54 characters with a ten-digit pid):
; a folder of 204 characters would just do; 200 keeps a little room.
!define MAX_INSTDIR_CHARS 200
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

!define EXIT_STILL_RUNNING 3
!define EXIT_FILE_WRITE 4
!define EXIT_REGISTRATION 5
!define EXIT_FOLDER_TOO_LONG 6

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "webview2.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
!ifdef CODESIGN
  ; The uninstaller is signed before it is packed, so that every copy the installer writes
  ; carries the signature; the installer once it is complete. NSIS's own integrity check
  ; leaves the signature out, so the signed installer still passes it. A signing that fails
  ; fails the build.
  !uninstfinalize '"${CODESIGN}" "%1"' = 0
  !finalize '"${CODESIGN}" "%1"' = 0
!endif
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma
; The files' own times stay out of the installer: the same payload gives the same bytes.
SetDateSave off
; A file that cannot be written offers Retry and Cancel only: skipping it would leave a
; mixture of two versions behind.
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Var RunAfterInstall  ; 1 with /RUN
Var WebView2Version  ; the runtime's version, "" when none is installed
Var FinishText

; One click: the files go in at once, the last page offers to start the shell.
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFinishWhenStarted
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowFinishLinkWhenNoWebView2
!define MUI_FINISHPAGE_RUN "$INSTDIR\${SHELL_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
; Set by the install section, which knows whether the runtime is there.
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_TEXT_LARGE
; The address itself, so that it can be read off the page as well as clicked.
!define MUI_FINISHPAGE_LINK "${WEBVIEW2_DOWNLOAD_URL}"
!define MUI_FINISHPAGE_LINK_LOCATION "${WEBVIEW2_DOWNLOAD_URL}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends the run with an exit code; in silent mode the message goes nowhere, except that an
; update (/RUN) that fails starts the installed shell again and hands it the message. Not when
; the shell still runs: a second one would start a second supervisor.
!macro FAIL code text
  SetErrorLevel ${code}
  DetailPrint "${text}"
  MessageBox MB_OK|MB_ICONSTOP "${text}" /SD IDOK
  !ifndef __UNINSTALL__
    !if ${code} != ${EXIT_STILL_RUNNING}
      Push "${text}"
      Call RestartAfterFailedUpdate
    !endif
  !endif
  Quit
!macroend

; Waits until no shell runs, then owns the shell's mutex (handle left in $R9) so that a shell
; started meanwhile sees it taken. Creating the mutex rather than opening it closes the gap
; between "none running" and copying. A shell that dies holding it leaves it abandoned, which
; counts as let go. The caller releases it in the same section: a mutex belongs to a thread.
!macro TAKE_RUNNING_MUTEX
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${RUNNING_MUTEX}") p .R9'
  ${If} $R9 == 0
    !insertmacro FAIL ${EXIT_STILL_RUNNING} "Could not check whether ${PRODUCT} is running."
  ${EndIf}
  System::Call 'kernel32::WaitForSingleObject(p $R9, i 0) i .R8'
  ${DoWhile} $R8 == 258  ; WAIT_TIMEOUT
    DetailPrint "Waiting for ${PRODUCT} to close..."
    System::Call 'kernel32::WaitForSingleObject(p $R9, i ${RUNNING_WAIT_MS}) i .R8'
    ${If} $R8 == 258
      ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running. Quit it from its tray menu, then choose Retry." /SD IDCANCEL IDRETRY`
        !insertmacro FAIL ${EXIT_STILL_RUNNING} "${PRODUCT} is still running."
      ${EndIf}
    ${EndIf}
  ${Loop}
  ${If} $R8 != 0      ; WAIT_OBJECT_0
  ${AndIf} $R8 != 128 ; WAIT_ABANDONED
    !insertmacro FAIL ${EXIT_STILL_RUNNING} "Could not wait for ${PRODUCT} to close."
  ${EndIf}
!macroend

!macro RELEASE_RUNNING_MUTEX
  System::Call 'kernel32::ReleaseMutex(p $R9)'
  System::Call 'kernel32::CloseHandle(p $R9)'
!macroend

Section "Install"
  SetShellVarContext current
  ; Before anything waits or is written: a folder the program cannot start from.
  StrLen $R0 "$INSTDIR"
  ${If} $R0 > ${MAX_INSTDIR_CHARS}
    !insertmacro FAIL ${EXIT_FOLDER_TOO_LONG} "The install folder $INSTDIR is $R0 characters long; ${PRODUCT} works from a folder of at most ${MAX_INSTDIR_CHARS} characters."
  ${EndIf}
  !insertmacro TAKE_RUNNING_MUTEX

  ; Every program file that will be replaced must be writable before the first one is: a
  ; new shell beside an old supervisor is worse than the old pair.
  StrCpy $R6 "$INSTDIR\${SHELL_EXE}"
  Call EnsureWritable
  StrCpy $R6 "$INSTDIR\${SUPERVISOR_EXE}"
  Call EnsureWritable
  !if /FileExists "${PAYLOAD}\WebView2Loader.dll"
    StrCpy $R6 "$INSTDIR\WebView2Loader.dll"
    Call EnsureWritable
  !endif
  ; Written after the program files: found here, a locked one fails the run before a new
  ; shell stands beside an old uninstaller and marker.
  StrCpy $R6 "$INSTDIR\uninstall.exe"
  Call EnsureWritable
  StrCpy $R6 "$INSTDIR\${INSTALL_MARKER}"
  Call EnsureWritable

  SetOutPath "$INSTDIR"
  SetOverwrite on
  ; A file that stays locked ends the run inside File (Cancel, the silent answer): the exit
  ; code has to be in place before.
  SetErrorLevel ${EXIT_FILE_WRITE}
  ClearErrors
  File "${PAYLOAD}\${SHELL_EXE}"
  File "${PAYLOAD}\${SUPERVISOR_EXE}"
  !if /FileExists "${PAYLOAD}\WebView2Loader.dll"
    File "${PAYLOAD}\WebView2Loader.dll"
  !endif
  !if /FileExists "${PAYLOAD}\doc\*.*"
    ; Notices of an older version must not linger beside the new ones.
    RMDir /r "$INSTDIR\doc"
    ClearErrors
    File /r "${PAYLOAD}\doc"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  FileOpen $R5 "$INSTDIR\${INSTALL_MARKER}" w
  FileWrite $R5 "${SHELL_EXE} ${VERSION}: installed by its installer, which its updates run again.$\r$\n"
  FileClose $R5
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FILE_WRITE} "Could not write the program files to $INSTDIR."
  ${EndIf}
  SetErrorLevel 0

  ClearErrors
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${SHELL_EXE}"
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${SHELL_EXE}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${SHELL_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_REGISTRATION} "Could not register ${PRODUCT} for this user."
  ${EndIf}

  !insertmacro RELEASE_RUNNING_MUTEX

  ; Only after the files are in: a missing runtime is no reason not to install (the tray
  ; works without it, and the runtime may come afterwards).
  !insertmacro WEBVIEW2_RUNTIME_VERSION $WebView2Version
  ${If} $WebView2Version == ""
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed; ${PRODUCT}'s windows need it. Download: ${WEBVIEW2_DOWNLOAD_URL}"
    StrCpy $FinishText "${PRODUCT} has been installed.$\r$\n$\r$\nIts windows need the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Install the Evergreen WebView2 Runtime from Microsoft's download page, whose address is at the bottom of this page."
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $WebView2Version is installed."
    StrCpy $FinishText "${PRODUCT} has been installed on your computer.$\r$\n$\r$\nClick Finish to close this Setup Wizard."
  ${EndIf}

  ${If} $RunAfterInstall == 1
    Exec '"$INSTDIR\${SHELL_EXE}"'
  ${EndIf}
SectionEnd

; Fails the install unless the file in $R6 is missing or can be opened for writing within a
; few seconds; in a dialog the user may close what holds it and retry.
Function EnsureWritable
  ${IfNot} ${FileExists} "$R6"
    Return
  ${EndIf}
  ${Do}
    StrCpy $R4 0
    ${Do}
      ClearErrors
      FileOpen $R7 "$R6" a
      ${IfNot} ${Errors}
        FileClose $R7
        Return
      ${EndIf}
      IntOp $R4 $R4 + 1
      ${If} $R4 >= ${WRITABLE_TRIES}
        ${ExitDo}
      ${EndIf}
      Sleep ${WRITABLE_PAUSE_MS}
    ${Loop}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R6 is in use. Close the program that holds it, then choose Retry." /SD IDCANCEL IDRETRY`
      !insertmacro FAIL ${EXIT_FILE_WRITE} "Could not replace $R6: another program has it open."
    ${EndIf}
  ${Loop}
FunctionEnd

; An update started by the running shell (/RUN) that fails: that shell has already ended, so
; the one installed (the old one, as nothing was replaced) starts again and tells the user why,
; from the report left in its data folder. The reason is on the stack.
Function RestartAfterFailedUpdate
  Exch $0
  ${If} $RunAfterInstall == 1
  ${AndIf} ${FileExists} "$INSTDIR\${SHELL_EXE}"
    CreateDirectory "${DATA_DIR}"
    ClearErrors
    FileOpen $1 "${DATA_DIR}\${FAILED_UPDATE_REPORT}" w
    ${IfNot} ${Errors}
      ; UTF-8, as the shell reads its files (FileWrite would write the ANSI code page).
      System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r2'
      ${If} $2 > 1
        System::Alloc $2
        Pop $3
        System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r3, i r2, p 0, p 0) i .r2'
        IntOp $2 $2 - 1
        System::Call 'kernel32::WriteFile(p r1, p r3, i r2, *i .r4, p 0)'
        System::Free $3
      ${EndIf}
      FileClose $1
    ${EndIf}
    ; The new shell takes the mutex over; it would see an abandoned one as let go too.
    ${If} $R9 != 0
      !insertmacro RELEASE_RUNNING_MUTEX
      StrCpy $R9 0
    ${EndIf}
    Exec '"$INSTDIR\${SHELL_EXE}"'
  ${EndIf}
  Pop $0
FunctionEnd

Function .onInit
  StrCpy $RunAfterInstall 0
  StrCpy $R9 0  ; the running mutex: none taken yet
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/RUN" $R1
  ${IfNot} ${Errors}
    StrCpy $RunAfterInstall 1
  ${EndIf}
FunctionEnd

; The shell already runs: nothing is left to offer.
Function SkipFinishWhenStarted
  ${If} $RunAfterInstall == 1
    Abort
  ${EndIf}
FunctionEnd

; The download link belongs on the page only while the runtime is missing.
Function ShowFinishLinkWhenNoWebView2
  ${If} $WebView2Version != ""
    ShowWindow $mui.FinishPage.Link ${SW_HIDE}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro TAKE_RUNNING_MUTEX

  ; Only what the installer put here, plus what the program itself leaves beside its files
  ; (the in-place updater's temporary files, the web view's cache); the folder goes only when
  ; nothing else is left in it. The user's data lives elsewhere and stays.
  ; Every program file must be free to go before the first one goes: a failed uninstall
  ; leaves the whole program behind, with its sign-in start and uninstall entry still true.
  StrCpy $R6 "$INSTDIR\${SHELL_EXE}"
  Call un.EnsureRemovable
  StrCpy $R6 "$INSTDIR\${SUPERVISOR_EXE}"
  Call un.EnsureRemovable
  StrCpy $R6 "$INSTDIR\zav-nestora-x86_64-pc-windows-msvc.exe"
  Call un.EnsureRemovable
  StrCpy $R6 "$INSTDIR\WebView2Loader.dll"
  Call un.EnsureRemovable
  ; The shell goes first: should it still fail to go, nothing else has been touched.
  ClearErrors
  Delete "$INSTDIR\${SHELL_EXE}"
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FILE_WRITE} "Could not remove $INSTDIR\${SHELL_EXE}."
  ${EndIf}
  Delete "$INSTDIR\${SUPERVISOR_EXE}"
  Delete "$INSTDIR\zav-nestora-x86_64-pc-windows-msvc.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  ${If} ${Errors}
    !insertmacro FAIL ${EXIT_FILE_WRITE} "Could not remove the program files from $INSTDIR."
  ${EndIf}
  Delete "$INSTDIR\.${SUPERVISOR_EXE}-*.tmp"
  Delete "$INSTDIR\${INSTALL_MARKER}"
  RMDir /r "$INSTDIR\doc"
  RMDir /r "$INSTDIR\${SHELL_EXE}.WebView2"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  !insertmacro RELEASE_RUNNING_MUTEX
SectionEnd

; Fails the uninstall unless the file in $R6 is missing or can go: opened for writing and
; deleting with no sharing, which succeeds only while no other program has it open or runs
; it (a scanner, a supervisor left running). Tried for a few seconds (a program that was just
; let go); in a dialog the user may close what holds it and retry.
Function un.EnsureRemovable
  ${IfNot} ${FileExists} "$R6"
    Return
  ${EndIf}
  ${Do}
    StrCpy $R4 0
    ${Do}
      ; GENERIC_WRITE | DELETE, no sharing, OPEN_EXISTING
      System::Call 'kernel32::CreateFileW(w R6, i 0x40010000, i 0, p 0, i 3, i 0, p 0) p .R7'
      ${If} $R7 != -1
        System::Call 'kernel32::CloseHandle(p R7)'
        Return
      ${EndIf}
      IntOp $R4 $R4 + 1
      ${If} $R4 >= ${WRITABLE_TRIES}
        ${ExitDo}
      ${EndIf}
      Sleep ${WRITABLE_PAUSE_MS}
    ${Loop}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R6 is in use. Close the program that holds it, then choose Retry." /SD IDCANCEL IDRETRY`
      !insertmacro FAIL ${EXIT_FILE_WRITE} "Could not remove $R6: another program has it open."
    ${EndIf}
  ${Loop}
FunctionEnd
