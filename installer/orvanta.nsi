; The Orvanta installer for Windows: for the user who runs it, without
; administrator rights, into %LOCALAPPDATA%\Programs\Orvanta (a folder the
; user can write to, where the agent keeps its settings, clips and log, and
; that no cloud service syncs). It adds a Start menu entry for the tray, starts
; the tray at login, and has an entry in Settings > Apps.
;
; scripts/windows-package.sh builds it with makensis from the package's folder:
;   makensis -DBUILD_NSH=... -DPROGRAM_DIR=... -DPACKAGE_FILES=... -DOUTPUT_DIR=... orvanta.nsi
; BUILD_NSH (from installer/build.nsh.in) gives the version, the publisher,
; the icon and the helper program; PACKAGE_FILES lists the files PROGRAM_DIR
; holds, one a line. The installer writes that list into the folder as
; install-manifest.txt before it writes the files, and the uninstaller
; removes the files it names and no others.
;
; Silent, for deployment to many PCs:
;   OrvantaSetup-{version}.exe /S /UPLOAD_URL=https://... /API_KEY=... [/PC_ID=...]
;     [/SETTINGS=settings.json] [/D=folder]
;   uninstall.exe /S [/PURGE | /PURGE=1 | /PURGE=0]
; The helper program reads the options and writes the settings: this
; script holds no value given, since its strings hold 1023 characters and a
; longer value would be cut. When a step fails, the helper says why in
; $PLUGINSDIR\message.txt, and the installer shows that and ends with the
; helper's status as its exit code.
Unicode true
Target amd64-unicode

!include "${BUILD_NSH}"
!include MUI2.nsh
!include nsDialogs.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WinVer.nsh

!define PRODUCT "Orvanta"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvanta"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define TRAY "orvanta_tray.exe"

Name "${PRODUCT}"
OutFile "${OUTPUT_DIR}/OrvantaSetup-${VERSION}.exe"
InstallDir "$LOCALAPPDATA\Programs\Orvanta"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
ManifestSupportedOS Win10
ManifestDPIAware true
SetCompressor /SOLID lzma
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "Orvanta setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Var UploadUrlField
Var ApiKeyField
Var PcIdField
Var ResendBox
Var MotionBox
Var PageShown
Var Purge
Var PurgeBox
Var ClipCount

!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Orvanta watches this PC's webcam and sends short clips of whatever moves in front of it to your upload service.$\r$\n$\r$\nIt is installed for you alone, into $INSTDIR, and needs no administrator. Its icon in the notification area starts and stops it; it starts by itself when you log in."
!insertmacro MUI_PAGE_WELCOME
; The package's terms, shown to be read rather than agreed to: the licences
; ask nothing of the person who installs it.
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "Orvanta is free software. The terms above travel with it in LICENSE.txt."
!insertmacro MUI_PAGE_LICENSE "${PROGRAM_DIR}/LICENSE.txt"
Page custom SettingsPage SettingsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${TRAY}"
!define MUI_FINISHPAGE_RUN_TEXT "Start Orvanta"
!insertmacro MUI_PAGE_FINISH

UninstPage custom un.PurgePage un.PurgePageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Runs the helper program, which travels inside the installer and the
; uninstaller, with ARGUMENTS; its status goes into $0.
!macro RUN_HELPER ARGUMENTS
  InitPluginsDir
  File "/oname=$PLUGINSDIR\orvanta_setup_helper.exe" "${SETUP_HELPER}"
  Delete "$PLUGINSDIR\message.txt"
  StrCpy $0 ""
  ExecWait '"$PLUGINSDIR\orvanta_setup_helper.exe" ${ARGUMENTS}' $0
!macroend

; The message the helper left, into $R9.
!macro HELPER_MESSAGE UN
Function ${UN}HelperMessage
  StrCpy $R9 ""
  ClearErrors
  FileOpen $1 "$PLUGINSDIR\message.txt" r
  ${IfNot} ${Errors}
    ${Do}
      FileReadUTF16LE $1 $2
      ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
      StrCpy $R9 "$R9$2"
    ${Loop}
    FileClose $1
  ${EndIf}
  ${If} $R9 == ""
    StrCpy $R9 "Orvanta's setup helper failed (status $0)."
  ${EndIf}
FunctionEnd

; Says the helper's message, in a message box or, in a silent run, on the
; standard error (which a deployment tool reads when it has given one), and
; ends the run with the helper's status $0 as the exit code.
Function ${UN}FailWithHelperMessage
  ${If} $0 == ""
    StrCpy $0 7
  ${EndIf}
  Call ${UN}HelperMessage
  DetailPrint "$R9"
  ${If} ${Silent}
    System::Call 'kernel32::GetStdHandle(i -12) p .r1'
    ${If} $1 != 0
    ${AndIf} $1 != -1
      FileWrite $1 "$R9$\r$\n"
    ${EndIf}
  ${Else}
    MessageBox MB_OK|MB_ICONSTOP "$R9"
  ${EndIf}
  SetErrorLevel $0
  Quit
FunctionEnd
!macroend
!insertmacro HELPER_MESSAGE ""
!insertmacro HELPER_MESSAGE "un."

; A tray and an agent running from the folder are asked to exit as "Exit
; Orvanta" does, so that the clip being recorded is finished, before their
; files are replaced or removed; and every program of the folder has ended
; before that, or nothing is.
!macro STOP_ORVANTA UN
Function ${UN}StopOrvanta
  DetailPrint "Asking a running Orvanta to exit..."
  !insertmacro RUN_HELPER 'stop "$INSTDIR" "$PLUGINSDIR"'
  ${If} $0 != 0
    Call ${UN}FailWithHelperMessage
  ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_ORVANTA ""
!insertmacro STOP_ORVANTA "un."

; Memory of the System plugin's own carries text that may be longer than a
; string of this script holds: from a file to a field, from a field to the
; environment, where the helper reads it.

; Puts the whole text of the UTF-16 file $R1 into the field $R0.
Function FillField
  System::Call 'kernel32::CreateFileW(w R1, i 0x80000000, i 1, p 0, i 3, i 0, p 0) p .r1'
  ${If} $1 == -1
    Return
  ${EndIf}
  System::Call 'kernel32::GetFileSize(p r1, p 0) i .r2'
  IntOp $3 $2 + 2
  ; Memory that System::Alloc gives is zeroed: the text ends at the file's end.
  System::Alloc $3
  Pop $4
  System::Call 'kernel32::ReadFile(p r1, p r4, i r2, *i .r5, p 0)'
  System::Call 'kernel32::CloseHandle(p r1)'
  System::Call 'user32::SetWindowTextW(p R0, p r4)'
  System::Free $4
FunctionEnd

; Sets the environment variable $R1 to the whole text of the field $R0.
Function FieldToEnvironment
  System::Call 'user32::GetWindowTextLengthW(p R0) i .r1'
  IntOp $1 $1 + 1
  IntOp $2 $1 * 2
  System::Alloc $2
  Pop $3
  System::Call 'user32::GetWindowTextW(p R0, p r3, i r1)'
  System::Call 'kernel32::SetEnvironmentVariableW(w R1, p r3)'
  System::Free $3
FunctionEnd

; The installer's whole command line, and the folder it was started in, for
; the helper.
Function CommandLineToEnvironment
  System::Call 'kernel32::GetCommandLineW() p .r1'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_COMMAND_LINE", p r1)'
  System::Alloc 65536
  Pop $1
  System::Call 'kernel32::GetCurrentDirectoryW(i 32768, p r1)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_START_DIR", p r1)'
  System::Free $1
FunctionEnd

; What no program the installer starts is to get: the values given.
Function ClearEnvironment
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_COMMAND_LINE", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_START_DIR", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_UPLOAD_URL", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_API_KEY", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_PC_ID", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_RESEND", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_MOTION", p 0)'
FunctionEnd

Function .onInit
  ${IfNot} ${AtLeastWin10}
  ${OrIfNot} ${AtLeastBuild} 14393
    MessageBox MB_OK|MB_ICONSTOP "Orvanta needs Windows 10 version 1607 or later, or Windows 11." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  StrCpy $PageShown 0
  Call CommandLineToEnvironment
  StrCpy $1 interactive
  ${If} ${Silent}
    StrCpy $1 silent
  ${EndIf}
  !insertmacro RUN_HELPER 'check "$INSTDIR" $1 "$PLUGINSDIR"'
  ; A /S beyond what the installer reads of a long command line.
  ${If} $0 == 10
    SetSilent silent
    !insertmacro RUN_HELPER 'check "$INSTDIR" silent "$PLUGINSDIR"'
  ${EndIf}
  ${If} $0 != 0
    Call FailWithHelperMessage
  ${EndIf}
FunctionEnd

; The first-run page: the upload address, the key and the PC's name, whether
; failed clips are sent again, and whether clips start before the motion and
; leave out changes of light (both checked), written into config.json. Not
; shown when config.json is there already: an upgrade keeps the user's
; settings, but for those the command line gives anew.
Function SettingsPage
  ${If} ${FileExists} "$INSTDIR\config.json"
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Your upload service" "Where Orvanta sends its clips."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 10u "Upload address (upload_url), as your service gives it:"
  Pop $0
  ${NSD_CreateText} 0 10u 100% 12u ""
  Pop $UploadUrlField
  ${NSD_CreateLabel} 0 26u 100% 10u "API key (api_key):"
  Pop $0
  ${NSD_CreateText} 0 36u 100% 12u ""
  Pop $ApiKeyField
  ${NSD_CreateLabel} 0 52u 100% 10u "This PC's name in its clips and uploads (pc_id):"
  Pop $0
  ${NSD_CreateText} 0 62u 100% 12u ""
  Pop $PcIdField
  ; What the command line gave, or this PC's name, as the helper found them.
  StrCpy $R0 $UploadUrlField
  StrCpy $R1 "$PLUGINSDIR\page-upload_url.txt"
  Call FillField
  StrCpy $R0 $ApiKeyField
  StrCpy $R1 "$PLUGINSDIR\page-api_key.txt"
  Call FillField
  StrCpy $R0 $PcIdField
  StrCpy $R1 "$PLUGINSDIR\page-pc_id.txt"
  Call FillField
  ${NSD_CreateCheckbox} 0 79u 100% 18u "Send a clip again by itself when its upload fails (no network, a busy service), so that none is lost"
  Pop $ResendBox
  ${NSD_Check} $ResendBox
  ${NSD_CreateCheckbox} 0 98u 100% 18u "Start each clip 3 s before the motion, and record no light switched on or off nor a flash"
  Pop $MotionBox
  ${NSD_Check} $MotionBox
  ${NSD_CreateLabel} 0 119u 100% 20u "Orvanta writes them into config.json beside its programs, readable by you alone. Leave the address and the key empty to set them there later."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function SettingsPageLeave
  StrCpy $R0 $UploadUrlField
  StrCpy $R1 ORVANTA_SETUP_PAGE_UPLOAD_URL
  Call FieldToEnvironment
  StrCpy $R0 $ApiKeyField
  StrCpy $R1 ORVANTA_SETUP_PAGE_API_KEY
  Call FieldToEnvironment
  StrCpy $R0 $PcIdField
  StrCpy $R1 ORVANTA_SETUP_PAGE_PC_ID
  Call FieldToEnvironment
  ${NSD_GetState} $ResendBox $1
  ${If} $1 == ${BST_CHECKED}
    System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_RESEND", w "1")'
  ${Else}
    System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_RESEND", w "0")'
  ${EndIf}
  ${NSD_GetState} $MotionBox $1
  ${If} $1 == ${BST_CHECKED}
    System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_MOTION", w "1")'
  ${Else}
    System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE_MOTION", w "0")'
  ${EndIf}
  !insertmacro RUN_HELPER 'check-page "$PLUGINSDIR"'
  ${If} $0 != 0
    Call HelperMessage
    MessageBox MB_OK|MB_ICONEXCLAMATION "$R9"
    Abort
  ${EndIf}
  StrCpy $PageShown 1
FunctionEnd

; config.json with what was given, written by the helper in the agent's own
; layout; nothing when nothing was given, so that the agent's first start
; writes its defaults as it always does. The values go to the helper in its
; environment, never on a command line, and are taken out of the
; installer's environment once it has them.
Function WriteSettings
  ${If} $PageShown == 1
    System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PAGE", w "1")'
  ${EndIf}
  DetailPrint "Writing the settings given to $INSTDIR\config.json"
  !insertmacro RUN_HELPER 'write-settings "$INSTDIR" "$PLUGINSDIR"'
  Call ClearEnvironment
  ${If} $0 != 0
    Call FailWithHelperMessage
  ${EndIf}
FunctionEnd

Section "Orvanta"
  SectionIn RO
  Call StopOrvanta
  SetOutPath "$INSTDIR"
  File "/oname=$PLUGINSDIR\package-files.txt" "${PACKAGE_FILES}"
  !insertmacro RUN_HELPER 'write-manifest "$INSTDIR" "$PLUGINSDIR\package-files.txt" "$PLUGINSDIR"'
  ${If} $0 != 0
    Call FailWithHelperMessage
  ${EndIf}
  File /r "${PROGRAM_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext current
  CreateShortcut "$SMPROGRAMS\Orvanta.lnk" "$INSTDIR\${TRAY}" "" "$INSTDIR\${TRAY}" 0 SW_SHOWNORMAL "" \
    "Watches the webcam and sends clips of what moves"
  WriteRegStr HKCU "${RUN_KEY}" "Orvanta" '"$INSTDIR\${TRAY}"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${TRAY},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The programs' size in KiB, without the clips beside them.
  ${GetSize} "$INSTDIR" "/S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call WriteSettings

  ; A silent install has no last page to start Orvanta from.
  ${If} ${Silent}
    Exec '"$INSTDIR\${TRAY}"'
  ${EndIf}
SectionEnd

; The clips still in the clips folder, into $ClipCount: the agent deletes
; each clip once the service has it, so these were never sent.
Function un.CountClips
  StrCpy $ClipCount 0
  FindFirst $0 $1 "$INSTDIR\clips\*.mp4"
  ${DoWhile} $1 != ""
    IntOp $ClipCount $ClipCount + 1
    FindNext $0 $1
  ${Loop}
  FindClose $0
FunctionEnd

Function un.onInit
  StrCpy $Purge 0
  System::Call 'kernel32::GetCommandLineW() p .r1'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_COMMAND_LINE", p r1)'
  !insertmacro RUN_HELPER 'check-uninstall "$PLUGINSDIR"'
  ${If} $0 == 11
    StrCpy $Purge 1
  ${ElseIf} $0 != 0
    Call un.FailWithHelperMessage
  ${EndIf}
  Call un.CountClips
FunctionEnd

Function un.PurgePage
  !insertmacro MUI_HEADER_TEXT "Uninstall Orvanta" "Remove Orvanta from this PC."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "Orvanta's programs, its Start menu entry, its start at login and its entry in Settings > Apps are removed. Your settings (config.json), your clips and the log stay in $INSTDIR unless you tick the box."
  Pop $0
  ${NSD_CreateCheckbox} 0 42u 100% 12u "Also remove my settings, clips and log"
  Pop $PurgeBox
  ${If} $ClipCount == 1
    ${NSD_CreateLabel} 0 58u 100% 20u "The clips folder holds 1 clip that was never sent; it is removed with the box ticked."
    Pop $0
  ${ElseIf} $ClipCount > 1
    ${NSD_CreateLabel} 0 58u 100% 20u "The clips folder holds $ClipCount clips that were never sent; they are removed with the box ticked."
    Pop $0
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.PurgePageLeave
  ${NSD_GetState} $PurgeBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Purge 1
  ${Else}
    StrCpy $Purge 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.StopOrvanta
  ; The files the installer wrote, and with $Purge Orvanta's own data; the
  ; folder only when that leaves it empty. A file that cannot be removed
  ; keeps the entries below, so that the uninstall can be run again.
  DetailPrint "Removing Orvanta's files from $INSTDIR"
  !insertmacro RUN_HELPER 'uninstall "$INSTDIR" $Purge "$PLUGINSDIR"'
  ${If} $0 != 0
    Call un.FailWithHelperMessage
  ${EndIf}

  ; The entries, when they are this installation's.
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $1 == $INSTDIR
    SetShellVarContext current
    Delete "$SMPROGRAMS\Orvanta.lnk"
    DeleteRegValue HKCU "${RUN_KEY}" "Orvanta"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd
