; The Orvanta installer for Windows: for the user who runs it, without
; administrator rights, into %LOCALAPPDATA%\Programs\Orvanta (a folder the
; user can write to, where the agent keeps its settings, clips and log, and
; that no cloud service syncs). It adds a Start menu entry for the tray, starts
; the tray at login, and has an entry in Settings > Apps.
;
; scripts/windows-package.sh builds it with makensis from the package's folder:
;   makensis -DBUILD_NSH=... -DPROGRAM_DIR=... -DUNINSTALL_FILES=... -DOUTPUT_DIR=... orvanta.nsi
; BUILD_NSH (from installer/build.nsh.in) gives the version, the publisher,
; the icon and the helper program; UNINSTALL_FILES deletes, one by one, the
; files PROGRAM_DIR holds.
;
; Silent, for deployment to many PCs:
;   OrvantaSetup-{version}.exe /S /UPLOAD_URL=https://... /API_KEY=... [/PC_ID=...]
;   uninstall.exe /S [/PURGE]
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

Var UploadUrl
Var ApiKey
Var PcId
Var UploadUrlField
Var ApiKeyField
Var PcIdField
Var Purge
Var PurgeBox
Var ClipCount

!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Orvanta watches this PC's webcam and sends short clips of whatever moves in front of it to your upload service.$\r$\n$\r$\nIt is installed for you alone, into $INSTDIR, and needs no administrator. Its icon in the notification area starts and stops it; it starts by itself when you log in."
!insertmacro MUI_PAGE_WELCOME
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
  ExecWait '"$PLUGINSDIR\orvanta_setup_helper.exe" ${ARGUMENTS}' $0
!macroend

; A tray and an agent running from the folder are asked to exit as "Exit
; Orvanta" does, so that the clip being recorded is finished, before their
; files are replaced or removed.
!macro STOP_ORVANTA UN
Function ${UN}StopOrvanta
  DetailPrint "Asking a running Orvanta to exit..."
  !insertmacro RUN_HELPER 'stop "$INSTDIR"'
  ${If} $0 != 0
    DetailPrint "Orvanta did not exit; its programs may still be in use."
  ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_ORVANTA ""
!insertmacro STOP_ORVANTA "un."

; Sets $R2 to the value of the option $R1 (a name such as "/UPLOAD_URL=") in
; the parameters $R0, split as the command line's own rules split them:
; arguments apart at blanks, blanks kept between quotes, the quotes dropped,
; so that /PC_ID="Front desk" and "/PC_ID=Front desk" both give Front desk,
; and an address keeps its slashes (which GetOptions would cut it at). The
; name is matched in any case; the error flag is set when it is not there.
!macro OPTION_VALUE UN
Function ${UN}OptionValue
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  StrLen $3 $R0
  StrLen $7 $R1
  StrCpy $4 0
  SetErrors
  ${Do}
    ${Do}
      ${IfThen} $4 >= $3 ${|} ${ExitDo} ${|}
      StrCpy $5 $R0 1 $4
      ${IfThen} $5 != " " ${|} ${ExitDo} ${|}
      IntOp $4 $4 + 1
    ${Loop}
    ${IfThen} $4 >= $3 ${|} ${ExitDo} ${|}
    ; One argument into $6; $8 is 1 between quotes.
    StrCpy $6 ""
    StrCpy $8 0
    ${Do}
      ${IfThen} $4 >= $3 ${|} ${ExitDo} ${|}
      StrCpy $5 $R0 1 $4
      IntOp $4 $4 + 1
      ${If} $5 == '"'
        IntOp $8 1 - $8
      ${ElseIf} $5 == " "
      ${AndIf} $8 == 0
        ${ExitDo}
      ${Else}
        StrCpy $6 "$6$5"
      ${EndIf}
    ${Loop}
    StrCpy $5 $6 $7
    ${If} $5 == $R1
      StrCpy $R2 $6 "" $7
      ClearErrors
      ${ExitDo}
    ${EndIf}
  ${Loop}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd
!macroend
!insertmacro OPTION_VALUE ""
!insertmacro OPTION_VALUE "un."

; Gives back in $0 whether $1 is an upload address: empty (not given), or
; beginning with https:// or http:// (in any case).
Function IsUploadAddress
  StrCpy $0 1
  StrCmp $1 "" done
  StrCpy $2 $1 8
  StrCmp $2 "https://" done
  StrCpy $2 $1 7
  StrCmp $2 "http://" done
  StrCpy $0 0
done:
FunctionEnd

Function .onInit
  ${IfNot} ${AtLeastWin10}
  ${OrIfNot} ${AtLeastBuild} 14393
    MessageBox MB_OK|MB_ICONSTOP "Orvanta needs Windows 10 version 1607 or later, or Windows 11." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  ; The PC's name, as the agent would read it, is the name it is given by default.
  System::Call 'kernel32::GetComputerNameExW(i 1, w .r0, *i ${NSIS_MAX_STRLEN}) i .r1'
  ${If} $1 != 0
    StrCpy $PcId $0
  ${EndIf}
  ${GetParameters} $R0
  StrCpy $R1 "/UPLOAD_URL="
  Call OptionValue
  ${IfNot} ${Errors}
    StrCpy $UploadUrl $R2
  ${EndIf}
  StrCpy $R1 "/API_KEY="
  Call OptionValue
  ${IfNot} ${Errors}
    StrCpy $ApiKey $R2
  ${EndIf}
  StrCpy $R1 "/PC_ID="
  Call OptionValue
  ${IfNot} ${Errors}
  ${AndIf} $R2 != ""
    StrCpy $PcId $R2
  ${EndIf}
  ${If} ${Silent}
    StrCpy $1 $UploadUrl
    Call IsUploadAddress
    ${If} $0 == 0
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; The first-run page: the upload address, the key and the PC's name, written
; into config.json. Not shown when config.json is there already: an upgrade
; keeps the user's settings.
Function SettingsPage
  ${If} ${FileExists} "$INSTDIR\config.json"
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Your upload service" "Where Orvanta sends its clips."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 10u "Upload address (upload_url), as your service gives it:"
  Pop $0
  ${NSD_CreateText} 0 11u 100% 12u "$UploadUrl"
  Pop $UploadUrlField
  ${NSD_CreateLabel} 0 30u 100% 10u "API key (api_key):"
  Pop $0
  ${NSD_CreateText} 0 41u 100% 12u "$ApiKey"
  Pop $ApiKeyField
  ${NSD_CreateLabel} 0 60u 100% 10u "This PC's name in its clips and uploads (pc_id):"
  Pop $0
  ${NSD_CreateText} 0 71u 100% 12u "$PcId"
  Pop $PcIdField
  ${NSD_CreateLabel} 0 94u 100% 30u "Orvanta writes them into config.json beside its programs, readable by you alone. Leave the address and the key empty to set them there later."
  Pop $0
  nsDialogs::Show
FunctionEnd

Function SettingsPageLeave
  ${NSD_GetText} $UploadUrlField $UploadUrl
  ${NSD_GetText} $ApiKeyField $ApiKey
  ${NSD_GetText} $PcIdField $PcId
  StrCpy $1 $UploadUrl
  Call IsUploadAddress
  ${If} $0 == 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "The upload address begins with https:// (or http://), for example https://your-service.example/api/upload.php."
    Abort
  ${EndIf}
FunctionEnd

; config.json with what was given, written by the helper in the agent's own
; layout; nothing when neither the address nor the key was given, so that the
; agent's first start writes its defaults as it always does. The values go
; to the helper in its environment, never on a command line, and are taken
; out of the installer's environment again at once.
Function WriteSettings
  ${If} $UploadUrl == ""
  ${AndIf} $ApiKey == ""
    Return
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\config.json"
    Return
  ${EndIf}
  StrCpy $R0 $UploadUrl
  StrCpy $R1 $ApiKey
  StrCpy $R2 $PcId
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_UPLOAD_URL", w R0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_API_KEY", w R1)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PC_ID", w R2)'
  DetailPrint "Writing the settings to $INSTDIR\config.json"
  !insertmacro RUN_HELPER 'write-settings "$INSTDIR"'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_UPLOAD_URL", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_API_KEY", p 0)'
  System::Call 'kernel32::SetEnvironmentVariableW(w "ORVANTA_SETUP_PC_ID", p 0)'
  ${If} $0 != 0
  ${AndIf} $0 != 3
    MessageBox MB_OK|MB_ICONEXCLAMATION "Orvanta could not write its settings to $INSTDIR\config.json. Its first start writes the defaults there; set upload_url and api_key in it then." /SD IDOK
  ${EndIf}
FunctionEnd

Section "Orvanta"
  SectionIn RO
  Call StopOrvanta
  SetOutPath "$INSTDIR"
  File /r "${PROGRAM_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call WriteSettings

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
  ${GetParameters} $R0
  StrCpy $R1 "/PURGE"
  Call un.OptionValue
  ${IfNot} ${Errors}
  ${AndIf} $R2 == ""
    StrCpy $Purge 1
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
  !include "${UNINSTALL_FILES}"
  Delete "$INSTDIR\uninstall.exe"
  ; What the running programs left: no one's data.
  Delete "$INSTDIR\orvanta_agent.lock"
  Delete "$INSTDIR\orvanta_tray.lock"
  Delete "$INSTDIR\orvanta_status.json"

  SetShellVarContext current
  Delete "$SMPROGRAMS\Orvanta.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "Orvanta"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ${If} $Purge == 1
    Delete "$INSTDIR\config.json"
    ; The clips; a file of another kind keeps the clips folder.
    Delete "$INSTDIR\clips\*.mp4"
    RMDir "$INSTDIR\clips"
    Delete "$INSTDIR\orvanta_agent.log"
    Delete "$INSTDIR\orvanta_agent.log.1"
  ${EndIf}
  ; Only an empty folder goes: a file of the user's keeps it.
  RMDir "$INSTDIR"
SectionEnd
