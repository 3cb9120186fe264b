; The Windows installer of the agent, built by the CMake target "installer"
; of the windows preset with Debian's makensis:
;
;   makensis -DVERSION=1.0.0 -DAGENT_EXE=.../agent.exe -DICON=.../agent.ico
;            -DOUTFILE=.../tarnwick-agent-setup.exe installer.nsi
;
; It puts agent.exe under Program Files, creates the data folder with the
; access list the agent's secret store gives it, registers and starts the
; service, starts the tray at every user's logon and adds the entry of Apps &
; features. Administrators install silently with /S and may pass the service's
; settings (README.md, "Install"):
;
;   tarnwick-agent-setup.exe /S /TW_BROKER_URL=wss://... /TW_AUTH_URL=https://...
;       /TW_PAUSE_WHILE="game.exe,obs64.exe" /TW_RESUME_AFTER=60 /TW_VRAM_MB=8192
;
; Exit status: 0 installed; 1 cancelled by the user; 2 refused (a bad
; parameter, no administrator rights) or a step failed (its reason is in the
; details of the installer's window).

Unicode true
Target amd64-unicode
ManifestSupportedOS all
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | AGENT_EXE | ICON | OUTFILE
  !error "VERSION, AGENT_EXE, ICON and OUTFILE must be defined (-DNAME=value)"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include Sections.nsh

!define PRODUCT "Tarnwick Agent"
!define PUBLISHER "Tarnwick"
!define SERVICE "TarnwickAgent"
; The agent's data folder is fixed in the program (not %ProgramData%), so the
; installer names the same folder.
!define DATADIR "C:\ProgramData\Tarnwick"
!define SERVICEKEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${SERVICE}"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUNVALUE "TarnwickTray"
; The class of the tray's hidden window; a WM_CLOSE to it quits the tray.
!define TRAYCLASS "TarnwickTrayWindow"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tarnwick"
InstallDirRegKey HKLM "${UNINSTKEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!ifdef PRODUCT_VERSION
  VIProductVersion "${PRODUCT_VERSION}"
  VIFileVersion "${PRODUCT_VERSION}"
  VIAddVersionKey "ProductName" "${PRODUCT}"
  VIAddVersionKey "CompanyName" "${PUBLISHER}"
  VIAddVersionKey "FileDescription" "${PRODUCT} setup"
  VIAddVersionKey "FileVersion" "${VERSION}"
  VIAddVersionKey "ProductVersion" "${VERSION}"
  VIAddVersionKey "LegalCopyright" "${PUBLISHER}"
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start the tray helper now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartTrayForUser
!define MUI_UNCOMPONENTSPAGE_TEXT_TOP "The enrollment of this PC and the agent's log stay in ${DATADIR} unless you tick them here."

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Service control manager values (winsvc.h).
!define SC_MANAGER_ALL_ACCESS 0xF003F
!define SERVICE_ALL_ACCESS 0xF01FF
!define SERVICE_WIN32_OWN_PROCESS 0x10
!define SERVICE_AUTO_START 2
!define SERVICE_ERROR_NORMAL 1
!define ERROR_SERVICE_DOES_NOT_EXIST 1060
; Registry values (winreg.h, winnt.h). HKEY_LOCAL_MACHINE is the sign-extended
; 0x80000002 a 64-bit process passes.
!define HKLM_HANDLE -2147483646
; KEY_SET_VALUE in the 64-bit view (KEY_WOW64_64KEY).
!define KEY_SET_VALUE_64 0x0102
!define REG_MULTI_SZ 7

Var AuthUrl
Var BrokerUrl
Var PauseWhile
Var ResumeAfter
Var VramMb

; Fails the installation with a reason: shown in the details (and a message
; box unless silent), exit status 2.
!macro Fail reason
  DetailPrint "${reason}"
  SetErrorLevel 2
  IfSilent +2
    MessageBox MB_ICONSTOP|MB_OK "${reason}"
  Abort "${reason}"
!macroend

; --- shared by the installer and the uninstaller -------------------------------

; Stops the service, if there is one, and waits until it has stopped ("net
; stop" returns once the service reports it).
!macro StopServiceBody
  nsExec::ExecToLog '"$SYSDIR\net.exe" stop ${SERVICE}'
  Pop $0
!macroend

; Asks every tray of this session to quit (the same as its Quit entry) and
; waits, at most 10 s, until none is left. Trays of other sessions keep
; agent.exe in use; the caller then falls back to a reboot.
!macro CloseTraysBody
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${TRAYCLASS}"
    ${If} $0 = 0
    ${OrIf} $1 >= 50
      ${Break}
    ${EndIf}
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
    Sleep 200
    IntOp $1 $1 + 1
  ${Loop}
!macroend

; Waits, at most 15 s, until agent.exe can be written, that is until the
; service's and the trays' processes have ended; the error flag is set when
; it stays in use.
!macro WaitForAgentExeBody
  ClearErrors
  ${IfNot} ${FileExists} "$INSTDIR\agent.exe"
    Return
  ${EndIf}
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $0 "$INSTDIR\agent.exe" a
    ${IfNot} ${Errors}
      FileClose $0
      Return
    ${EndIf}
    ${If} $1 >= 75
      Return
    ${EndIf}
    Sleep 200
    IntOp $1 $1 + 1
  ${Loop}
!macroend

; Reads the next argument of the command line's parameters ($R0) from
; position $R1 on, the way Windows splits a command line into arguments
; (blanks between them, quotes around blanks, the quotes dropped): leaves it
; in $0 and moves $R1 past it, or sets the error flag when none is left. So
; /NAME=value, /NAME="value" and "/NAME=value" all read the same.
!macro NextArgumentBody
  ClearErrors
  StrCpy $0 ""
  ${Do}
    StrCpy $1 $R0 1 $R1
    ${If} $1 != " "
    ${AndIf} $1 != "$\t"
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  ${If} $1 == ""
    SetErrors
    Return
  ${EndIf}
  StrCpy $2 0 ; inside quotes
  ${Do}
    StrCpy $1 $R0 1 $R1
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    ${If} $2 = 0
    ${AndIf} $1 == " "
      ${Break}
    ${EndIf}
    ${If} $2 = 0
    ${AndIf} $1 == "$\t"
      ${Break}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $1 == '"'
      IntOp $2 1 - $2
    ${Else}
      StrCpy $0 "$0$1"
    ${EndIf}
  ${Loop}
!macroend

Function StopService
  !insertmacro StopServiceBody
FunctionEnd
Function un.StopService
  !insertmacro StopServiceBody
FunctionEnd
Function CloseTrays
  !insertmacro CloseTraysBody
FunctionEnd
Function un.CloseTrays
  !insertmacro CloseTraysBody
FunctionEnd
Function WaitForAgentExe
  !insertmacro WaitForAgentExeBody
FunctionEnd
Function un.WaitForAgentExe
  !insertmacro WaitForAgentExeBody
FunctionEnd
Function NextArgument
  !insertmacro NextArgumentBody
FunctionEnd
Function un.NextArgument
  !insertmacro NextArgumentBody
FunctionEnd

; --- installer ------------------------------------------------------------------

; Checks a URL parameter: $0 the value, $1 the switch, $2 and $3 the schemes
; it may start with. Leaves the reason in $4, empty when the value is fine.
Function CheckUrl
  StrCpy $4 ""
  StrLen $5 $0
  ${If} $5 = 0
    StrCpy $4 "/$1= needs a value"
    Return
  ${EndIf}
  ; NSIS strings end at 1024 characters: a longer value would be cut short.
  ${If} $5 >= 1000
    StrCpy $4 "/$1= is too long"
    Return
  ${EndIf}
  StrLen $6 $2
  StrCpy $7 $0 $6
  StrLen $8 $3
  StrCpy $9 $0 $8
  ${IfNot} $7 == $2
  ${AndIfNot} $9 == $3
    StrCpy $4 "/$1= must start with $2 or $3: $0"
    Return
  ${EndIf}
  ; A URL holds no blanks, quotes or control characters: one that does was
  ; quoted wrongly on the command line.
  StrCpy $6 0
  ${Do}
    StrCpy $7 $0 1 $6
    ${If} $7 == ""
      ${Break}
    ${EndIf}
    ${If} $7 == " "
    ${OrIf} $7 == '"'
    ${OrIf} $7 == "$\t"
    ${OrIf} $7 == "$\r"
    ${OrIf} $7 == "$\n"
      StrCpy $4 "/$1= must not contain blanks, quotes or line breaks: $0"
      Return
    ${EndIf}
    IntOp $6 $6 + 1
  ${Loop}
FunctionEnd

; Checks the list of program names of /TW_PAUSE_WHILE=: $0 the value. Leaves
; the reason in $4, empty when the value is fine. Names, not paths: the agent
; compares the names of running programs, so a path would never match.
Function CheckProgramList
  StrCpy $4 ""
  StrLen $5 $0
  ${If} $5 = 0
    StrCpy $4 "/TW_PAUSE_WHILE= needs a value"
    Return
  ${EndIf}
  ${If} $5 >= 1000
    StrCpy $4 "/TW_PAUSE_WHILE= is too long"
    Return
  ${EndIf}
  StrCpy $6 0
  ${Do}
    StrCpy $7 $0 1 $6
    ${If} $7 == ""
      ${Break}
    ${EndIf}
    ${If} $7 == '"'
    ${OrIf} $7 == "$\t"
    ${OrIf} $7 == "$\r"
    ${OrIf} $7 == "$\n"
      StrCpy $4 "/TW_PAUSE_WHILE= must not contain quotes or line breaks: $0"
      Return
    ${EndIf}
    ${If} $7 == "\"
    ${OrIf} $7 == "/"
    ${OrIf} $7 == ":"
      StrCpy $4 "/TW_PAUSE_WHILE= takes program names such as game.exe, not paths: $0"
      Return
    ${EndIf}
    IntOp $6 $6 + 1
  ${Loop}
FunctionEnd

; Checks a whole number: $0 the value, $1 the switch, $2 the largest value
; allowed. Leaves the reason in $4, empty when the value is fine.
Function CheckWhole
  StrCpy $4 ""
  StrLen $5 $0
  ${If} $5 = 0
  ${OrIf} $5 > 9
    StrCpy $4 "/$1= takes a whole number from 0 to $2: $0"
    Return
  ${EndIf}
  StrCpy $6 0
  ${Do}
    StrCpy $7 $0 1 $6
    ${If} $7 == ""
      ${Break}
    ${EndIf}
    ${If} $7 S< "0"
    ${OrIf} $7 S> "9"
      StrCpy $4 "/$1= takes a whole number from 0 to $2: $0"
      Return
    ${EndIf}
    IntOp $6 $6 + 1
  ${Loop}
  ${If} $0 > $2
    StrCpy $4 "/$1= takes a whole number from 0 to $2: $0"
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext all
  ; The settings: each known switch once; any other /TW_ switch is a typo
  ; that would otherwise go unnoticed. NSIS's own switches (/S, /D=...) pass.
  ${GetParameters} $R0
  StrCpy $R1 0
  ${Do}
    Call NextArgument
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    StrCpy $3 $0 13
    StrCpy $4 $0 15
    StrCpy $5 $0 4
    StrCpy $6 $0 16
    StrCpy $7 $0 17
    StrCpy $8 $0 12
    ${If} $3 == "/TW_AUTH_URL="
      StrCpy $0 $0 "" 13
      StrCpy $1 "TW_AUTH_URL"
      StrCpy $2 "https://"
      StrCpy $3 "http://"
      Call CheckUrl
      StrCpy $AuthUrl $0
    ${ElseIf} $4 == "/TW_BROKER_URL="
      StrCpy $0 $0 "" 15
      StrCpy $1 "TW_BROKER_URL"
      StrCpy $2 "wss://"
      StrCpy $3 "ws://"
      Call CheckUrl
      StrCpy $BrokerUrl $0
    ${ElseIf} $6 == "/TW_PAUSE_WHILE="
      StrCpy $0 $0 "" 16
      Call CheckProgramList
      StrCpy $PauseWhile $0
    ${ElseIf} $7 == "/TW_RESUME_AFTER="
      StrCpy $0 $0 "" 17
      StrCpy $1 "TW_RESUME_AFTER"
      StrCpy $2 86400
      Call CheckWhole
      StrCpy $ResumeAfter $0
    ${ElseIf} $8 == "/TW_VRAM_MB="
      StrCpy $0 $0 "" 12
      StrCpy $1 "TW_VRAM_MB"
      StrCpy $2 999999999
      Call CheckWhole
      StrCpy $VramMb $0
    ${ElseIf} $5 == "/TW_"
      StrCpy $4 "Unknown setting $0: the installer takes /TW_AUTH_URL=, /TW_BROKER_URL=, /TW_PAUSE_WHILE=, /TW_RESUME_AFTER= and /TW_VRAM_MB=."
    ${Else}
      StrCpy $4 ""
    ${EndIf}
    ${If} $4 != ""
      !insertmacro Fail "$4"
    ${EndIf}
  ${Loop}

  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    !insertmacro Fail "Installing ${PRODUCT} needs administrator rights."
  ${EndIf}
FunctionEnd

; Registers the service, or brings an existing registration (an earlier
; install) to this one's settings: own process, automatic start, LocalSystem,
; the quoted path of agent.exe (unquoted, a path with blanks could start
; another program).
Function RegisterService
  StrCpy $3 '"$INSTDIR\agent.exe"'
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_ALL_ACCESS}) p.r0 ?e'
  Pop $9
  ${If} $0 P= 0
    !insertmacro Fail "Could not open the service control manager (error $9)."
  ${EndIf}
  System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i ${SERVICE_ALL_ACCESS}) p.r1 ?e'
  Pop $9
  ${If} $1 P<> 0
    System::Call 'advapi32::ChangeServiceConfigW(p r1, i ${SERVICE_WIN32_OWN_PROCESS}, i ${SERVICE_AUTO_START}, i ${SERVICE_ERROR_NORMAL}, w r3, p 0, p 0, p 0, w "LocalSystem", w "", w "${PRODUCT}") i.r2 ?e'
    Pop $9
    StrCpy $4 "update"
  ${ElseIf} $9 = ${ERROR_SERVICE_DOES_NOT_EXIST}
    System::Call 'advapi32::CreateServiceW(p r0, w "${SERVICE}", w "${PRODUCT}", i ${SERVICE_ALL_ACCESS}, i ${SERVICE_WIN32_OWN_PROCESS}, i ${SERVICE_AUTO_START}, i ${SERVICE_ERROR_NORMAL}, w r3, p 0, p 0, p 0, w "LocalSystem", w "") p.r1 ?e'
    Pop $9
    StrCpy $2 0
    ${If} $1 P<> 0
      StrCpy $2 1
    ${EndIf}
    StrCpy $4 "create"
  ${Else}
    StrCpy $2 0
    StrCpy $4 "open"
  ${EndIf}
  ${If} $1 P<> 0
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${If} $2 = 0
    !insertmacro Fail "Could not $4 the service ${SERVICE} (error $9)."
  ${EndIf}
  DetailPrint "Service ${SERVICE}: $3, automatic start, LocalSystem"

  ; Restart after a crash: after 5 s twice, then after a minute; the count
  ; starts again after a day without one.
  nsExec::ExecToLog '"$SYSDIR\sc.exe" failure ${SERVICE} reset= 86400 actions= restart/5000/restart/5000/restart/60000'
  Pop $0
  ${If} $0 != 0
    !insertmacro Fail "Could not set the service's recovery actions (sc failure: $0)."
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\sc.exe" description ${SERVICE} "Lends this PC$\'s GPU to the Corvane inference service through the local Ollama server."'
  Pop $0
FunctionEnd

; The settings given on the command line become the service's own
; environment: the REG_MULTI_SZ value "Environment" of its key, one NAME=value
; per string, which the service control manager adds to the service's
; environment. Given settings replace the whole value; with none given, an
; existing value (an earlier install's) stays.
Function WriteServiceEnvironment
  ${If} $AuthUrl == ""
  ${AndIf} $BrokerUrl == ""
  ${AndIf} $PauseWhile == ""
  ${AndIf} $ResumeAfter == ""
  ${AndIf} $VramMb == ""
    Return
  ${EndIf}
  ; The strings one after the other, each with its NUL, and one more NUL:
  ; $R1 the System::Call layout, $R2 its length in characters. Each
  ; setting's string has a register of its own ($4, $6, $R4, $R6, $R8).
  StrCpy $R1 ""
  StrCpy $R2 0
  ${If} $AuthUrl != ""
    StrCpy $4 "TW_AUTH_URL=$AuthUrl"
    StrLen $5 $4
    IntOp $5 $5 + 1
    StrCpy $R1 "$R1&w$5 r4, "
    IntOp $R2 $R2 + $5
  ${EndIf}
  ${If} $BrokerUrl != ""
    StrCpy $6 "TW_BROKER_URL=$BrokerUrl"
    StrLen $7 $6
    IntOp $7 $7 + 1
    StrCpy $R1 "$R1&w$7 r6, "
    IntOp $R2 $R2 + $7
  ${EndIf}
  ${If} $PauseWhile != ""
    StrCpy $R4 "TW_PAUSE_WHILE=$PauseWhile"
    StrLen $5 $R4
    IntOp $5 $5 + 1
    StrCpy $R1 "$R1&w$5 R4, "
    IntOp $R2 $R2 + $5
  ${EndIf}
  ${If} $ResumeAfter != ""
    StrCpy $R6 "TW_RESUME_AFTER=$ResumeAfter"
    StrLen $5 $R6
    IntOp $5 $5 + 1
    StrCpy $R1 "$R1&w$5 R6, "
    IntOp $R2 $R2 + $5
  ${EndIf}
  ${If} $VramMb != ""
    StrCpy $R8 "TW_VRAM_MB=$VramMb"
    StrLen $5 $R8
    IntOp $5 $5 + 1
    StrCpy $R1 "$R1&w$5 R8, "
    IntOp $R2 $R2 + $5
  ${EndIf}
  IntOp $R2 $R2 + 1
  IntOp $R3 $R2 * 2
  System::Call "*($R1&w1 '')p.r2"
  System::Call 'advapi32::RegOpenKeyExW(p ${HKLM_HANDLE}, w "${SERVICEKEY}", i 0, i ${KEY_SET_VALUE_64}, *p .r3) i.r0'
  ${If} $0 = 0
    System::Call 'advapi32::RegSetValueExW(p r3, w "Environment", i 0, i ${REG_MULTI_SZ}, p r2, i R3) i.r0'
    System::Call 'advapi32::RegCloseKey(p r3)'
  ${EndIf}
  System::Free $2
  ${If} $0 != 0
    !insertmacro Fail "Could not write the service's settings (error $0)."
  ${EndIf}
  ${If} $AuthUrl != ""
    DetailPrint "Service setting TW_AUTH_URL=$AuthUrl"
  ${EndIf}
  ${If} $BrokerUrl != ""
    DetailPrint "Service setting TW_BROKER_URL=$BrokerUrl"
  ${EndIf}
  ${If} $PauseWhile != ""
    DetailPrint "Service setting TW_PAUSE_WHILE=$PauseWhile"
  ${EndIf}
  ${If} $ResumeAfter != ""
    DetailPrint "Service setting TW_RESUME_AFTER=$ResumeAfter"
  ${EndIf}
  ${If} $VramMb != ""
    DetailPrint "Service setting TW_VRAM_MB=$VramMb"
  ${EndIf}
FunctionEnd

; Starts the tray for the user who runs the installer. The installer runs
; elevated, and a tray started from it would be too (and so would the pages
; and consoles it opens); Explorer, asked to open the tray's shortcut, starts
; it with the user's own rights.
Function StartTrayForUser
  Exec '"$WINDIR\explorer.exe" "${SHORTCUT}"'
FunctionEnd

Section "${PRODUCT}" SecAgent
  SectionIn RO
  SetShellVarContext all

  ; An earlier install's processes hold agent.exe.
  Call StopService
  Call CloseTrays
  Call WaitForAgentExe
  ${If} ${Errors}
    !insertmacro Fail "$INSTDIR\agent.exe is still in use; close the programs that use it and try again."
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=agent.exe" "${AGENT_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Apps & features, written early so that a failed install can be removed.
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTKEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" '"$INSTDIR\agent.exe",0'
  WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTKEY}" "EstimatedSize" $0

  ; The data folder holds the enrollment and the service's log: only
  ; LocalSystem (the service's account) and Administrators may open it, and
  ; what is created in it inherits that. The agent sets the same list on it
  ; before it writes a secret.
  CreateDirectory "${DATADIR}"
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "${DATADIR}" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F'
  Pop $0
  ${If} $0 != 0
    !insertmacro Fail "Could not restrict access to ${DATADIR} (icacls: $0)."
  ${EndIf}

  Call RegisterService
  Call WriteServiceEnvironment

  ; The tray at every user's logon, and in the Start menu for a restart
  ; after Quit.
  WriteRegStr HKLM "${RUNKEY}" "${RUNVALUE}" '"$INSTDIR\agent.exe" -tray'
  CreateShortcut "${SHORTCUT}" "$INSTDIR\agent.exe" "-tray" "$INSTDIR\agent.exe" 0

  nsExec::ExecToLog '"$SYSDIR\net.exe" start ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    !insertmacro Fail "The service ${SERVICE} did not start (net start: $0); see ${DATADIR}\agent.log."
  ${EndIf}
SectionEnd

; --- uninstaller ----------------------------------------------------------------

Section "un.${PRODUCT}" SecUnAgent
  SectionIn RO
  SetShellVarContext all

  Call un.StopService
  nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${SERVICE}'
  Pop $0
  DeleteRegValue HKLM "${RUNKEY}" "${RUNVALUE}"
  Delete "${SHORTCUT}"

  Call un.CloseTrays
  Call un.WaitForAgentExe
  ; A tray of another session may still hold agent.exe: then it goes at the
  ; next restart.
  Delete /REBOOTOK "$INSTDIR\agent.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTKEY}"
  ${If} ${RebootFlag}
    DetailPrint "Some files were in use: they are removed when Windows restarts."
  ${EndIf}
SectionEnd

; Unticked unless /PURGE is given: the enrollment survives a reinstall.
Section /o "un.Enrollment and log (${DATADIR})" SecUnData
  RMDir /r "${DATADIR}"
  ${If} ${FileExists} "${DATADIR}\*.*"
    DetailPrint "Could not remove all of ${DATADIR}."
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
  ${GetParameters} $R0
  StrCpy $R1 0
  ${Do}
    Call un.NextArgument
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${If} $0 == "/PURGE"
      SectionSetFlags ${SecUnData} ${SF_SELECTED}
    ${EndIf}
  ${Loop}
FunctionEnd
