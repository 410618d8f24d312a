; The QuarloTun installer for 64-bit Windows, built by scripts/release-windows.sh:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DSTAGE=<files> -DICON=<ico> -DWIZARD_BITMAP=<bmp>
;            -DOUTFILE=<setup.exe> quarlotun.nsi
;
; The icon and the wizard's side picture (164 x 314, 24-bit BMP) are drawn
; by the program's build (src/app/resources/make_icon.cpp).
;
; It installs per machine into Program Files, a folder only administrators can
; write: the engine's pin beside it protects only because nobody else can
; replace the engine or the pin there. The user's data in %APPDATA%\QuarloTun
; is never touched by an install or an upgrade.

!ifndef VERSION | STAGE | ICON | WIZARD_BITMAP | OUTFILE
  !error "VERSION, STAGE, ICON, WIZARD_BITMAP and OUTFILE must be defined"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!define PRODUCT "QuarloTun"
!define PUBLISHER "QuarloTun"
!define EXE "quarlotun.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Every file of the program; the portable archive holds exactly these.
!define FILES "quarlotun.exe|sing-box.exe|sing-box.sha256|LICENSE.txt|THIRD-PARTY-NOTICES.txt"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "QuarloTun developers, MIT licence"

!ifdef SIGN_COMMAND
  ; The uninstaller is written at build time; it is signed like the rest.
  !uninstfinalize '${SIGN_COMMAND} "%1"'
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WinVer.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_LANGDLL_REGISTRY_ROOT HKLM
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "InstallerLanguage"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_NOAUTOCLOSE
; Checked unless the user clears it; a silent install shows no pages, so it
; starts nothing.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(RunProgram)"
!define MUI_FINISHPAGE_RUN_FUNCTION runProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the default where the system's is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

LangString RunProgram ${LANG_ENGLISH} "Run ${PRODUCT}"
LangString RunProgram ${LANG_RUSSIAN} "Запустить ${PRODUCT}"
LangString MsgWindowsTooOld ${LANG_ENGLISH} "${PRODUCT} needs Windows 10 or later. Its tunnel engine does not run on older versions of Windows, so the program could never connect here."
LangString MsgWindowsTooOld ${LANG_RUSSIAN} "Для ${PRODUCT} нужна Windows 10 или новее. Движок туннеля не работает на более старых версиях Windows, и программа не смогла бы здесь подключиться."
LangString MsgNeedAdmin ${LANG_ENGLISH} "Installing ${PRODUCT} needs administrator rights."
LangString MsgNeedAdmin ${LANG_RUSSIAN} "Для установки ${PRODUCT} нужны права администратора."
LangString MsgStillRunning ${LANG_ENGLISH} "${PRODUCT} is still running and could not be closed. Quit it from its tray icon, then press Retry."
LangString MsgStillRunning ${LANG_RUSSIAN} "${PRODUCT} всё ещё работает, и закрыть его не удалось. Выйдите из программы через значок в области уведомлений и нажмите «Повторить»."
LangString MsgDeleteData ${LANG_ENGLISH} "Also delete your ${PRODUCT} settings, access key and logs ($APPDATA\${PRODUCT})?"
LangString MsgDeleteData ${LANG_RUSSIAN} "Удалить также настройки ${PRODUCT}, ключ доступа и журналы ($APPDATA\${PRODUCT})?"

; Asks a running copy to quit through the program's own single-instance
; channel ("--quit" waits until it has), then waits until the files the
; install replaces can be written. A copy that stays keeps the files as they
; are: the user is asked to quit it, and a silent run gives up.
!macro QuitRunningCopy UN QUITTER
  Function ${UN}quitRunningCopy
    retry:
      ${If} ${FileExists} "${QUITTER}"
        ExecWait '"${QUITTER}" --quit' $0
      ${Else}
        StrCpy $0 0
      ${EndIf}
      ${If} $0 == 0
        ; The process ends a moment after it gave up its claim.
        StrCpy $1 0
        ${Do}
          StrCpy $2 ""
          ${ForEach} $3 0 1 + 1
            ${If} $3 == 0
              StrCpy $4 "$INSTDIR\${EXE}"
            ${Else}
              StrCpy $4 "$INSTDIR\sing-box.exe"
            ${EndIf}
            ${If} ${FileExists} $4
              ClearErrors
              FileOpen $5 $4 a
              ${If} ${Errors}
                StrCpy $2 "busy"
              ${Else}
                FileClose $5
              ${EndIf}
            ${EndIf}
          ${Next}
          ${If} $2 == ""
            Return
          ${EndIf}
          IntOp $1 $1 + 1
          ${If} $1 >= 50
            ${Break}
          ${EndIf}
          Sleep 200
        ${Loop}
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(MsgStillRunning)" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 3
      Quit
  FunctionEnd
!macroend
!insertmacro QuitRunningCopy "" "$PLUGINSDIR\${EXE}"
!insertmacro QuitRunningCopy "un." "$INSTDIR\${EXE}"

Function .onInit
  !insertmacro MUI_LANGDLL_DISPLAY
  ; The engine, built by a current Go, needs Windows 10 or later: an
  ; install that could never connect is worse than a clear refusal.
  ${IfNot} ${AtLeastWin10}
    MessageBox MB_OK|MB_ICONSTOP "$(MsgWindowsTooOld)" /SD IDOK
    SetErrorLevel 1
    Quit
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgNeedAdmin)" /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
FunctionEnd

Section "QuarloTun" SecMain
  SectionIn RO
  ; The new program asks the running one, whichever copy it is, to quit:
  ; that works whether or not an older install is there.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "/oname=$PLUGINSDIR\${EXE}" "${STAGE}\${EXE}"
  Call quitRunningCopy

  SetOutPath "$INSTDIR"
  File "${STAGE}\quarlotun.exe"
  File "${STAGE}\sing-box.exe"
  File "${STAGE}\sing-box.sha256"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The finish page's box: the program starts as its Start-menu shortcut
; starts it (the shortcut's target, folder and arguments).
Function runProgram
  SetShellVarContext all
  ExecShell "open" "$SMPROGRAMS\${PRODUCT}.lnk"
FunctionEnd

Function un.onInit
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

Section "Uninstall"
  Call un.quitRunningCopy

  ; Only the files this installer put here: anything else in the folder stays.
  Delete "$INSTDIR\quarlotun.exe"
  Delete "$INSTDIR\sing-box.exe"
  Delete "$INSTDIR\sing-box.sha256"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The autostart value goes only when it starts this installation; one
  ; that starts another copy (a portable one, say) stays.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  StrLen $1 '"$INSTDIR\${EXE}"'
  StrCpy $2 $0 $1
  ${If} $2 == '"$INSTDIR\${EXE}"'
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}

  ; The user's settings, access key and logs stay unless the user says
  ; otherwise; a silent uninstall keeps them.
  SetShellVarContext current
  ${If} ${FileExists} "$APPDATA\${PRODUCT}\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(MsgDeleteData)" /SD IDNO IDNO keep
    RMDir /r "$APPDATA\${PRODUCT}"
    keep:
  ${EndIf}
SectionEnd
