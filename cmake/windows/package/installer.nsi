; The per-user installer of the Windows program, made by makensis (Debian's nsis) from the shipped
; folder (the build's `windows_package` target). Defines given by the build:
;   SOURCE      the shipped folder         VERSION     the product version (x.y.z)
;   OUTFILE     the installer to write     IDENTIFIER  the application identifier (its data folder)
;   PUBLISHER   the publisher's name       ICON        the program's icon file
;   FILES       files.nsh, written with the shipped folder: the macros that install and remove its files
;
; Installs for the user who runs it, without administrator rights, into
; %LOCALAPPDATA%\Programs\Quillharbor; adds a Start-menu entry and an uninstall entry under HKCU.
; Switches: /S silent; /D=<folder> the folder (last, unquoted); /RUN start the program when done;
; /WAITPID=<id> first wait (at most a minute) for that process to end (the program that started an
; update). The uninstaller keeps the user's notes, recordings and settings unless asked: the box
; on its page, or /REMOVEDATA when silent.

Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user
; COMPRESSOR (optional): lzma, the release's, unless the build asks for the quicker zlib (the
; update test's newer installer).
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinVer.nsh
!include nsDialogs.nsh

; InstallFiles and RemoveInstalledFiles: the shipped set, file by file.
!include "${FILES}"

!define PRODUCT "Quillharbor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define UNINSTALLER "Uninstall ${PRODUCT}.exe"
; The first Windows 10 release with dxcore.dll, which the speech runtime needs: older releases of
; Windows 10 run the program without on-device speech.
!define MIN_BUILD 19041

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillharbor.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright ${PUBLISHER}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var RuntimeMissing
Var RemoveData
Var RemoveDataBox

; The Visual C++ runtime's DLLs the speech runtime needs, looked for in the system folder.
!macro CheckRuntimeDll NAME
  ${IfNot} ${FileExists} "$SYSDIR\${NAME}"
    StrCpy $RuntimeMissing "$RuntimeMissing ${NAME}"
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext current
  ${IfNot} ${AtLeastWin10}
    MessageBox MB_ICONSTOP "${PRODUCT} needs Windows 10 version 2004 (build ${MIN_BUILD}) or later, or Windows 11." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/WAITPID=" $1
  ${IfNot} ${Errors}
    ; SYNCHRONIZE access is enough to wait for the process's end.
    System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i r1) p.r2'
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 60000) i.r3'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext current
  ; An update replaces the whole program: the version before removes its own files first (its
  ; uninstaller, run in place and silently, which keeps the user's data).
  ${If} ${FileExists} "$INSTDIR\${UNINSTALLER}"
    ExecWait '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
    Delete "$INSTDIR\${UNINSTALLER}"
  ${EndIf}
  ; The shipped folder, file by file (files.nsh, written with the shipped folder).
  !insertmacro InstallFiles
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateDirectory "$SMPROGRAMS"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillharbor.exe" "" "$INSTDIR\quillharbor.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillharbor.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The speech runtime needs the Visual C++ runtime, which Windows does not bring: say exactly what
  ; to install. The rest of the program runs without it.
  StrCpy $RuntimeMissing ""
  !insertmacro CheckRuntimeDll "MSVCP140.dll"
  !insertmacro CheckRuntimeDll "MSVCP140_1.dll"
  !insertmacro CheckRuntimeDll "VCRUNTIME140.dll"
  !insertmacro CheckRuntimeDll "VCRUNTIME140_1.dll"
  ${IfNot} ${AtLeastBuild} ${MIN_BUILD}
    MessageBox MB_ICONEXCLAMATION "${PRODUCT} is installed, but its on-device speech recognition needs Windows 10 version 2004 (build ${MIN_BUILD}) or later, or Windows 11. Update Windows to use it." /SD IDOK
  ${EndIf}
  ${If} $RuntimeMissing != ""
    DetailPrint "Missing:$RuntimeMissing"
    MessageBox MB_ICONEXCLAMATION "${PRODUCT} is installed, but its on-device speech recognition needs the Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64), which is not installed (missing:$RuntimeMissing).$\r$\n$\r$\nInstall vc_redist.x64.exe from Microsoft, then start ${PRODUCT} again." /SD IDOK
  ${EndIf}

  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/RUN" $1
  ${IfNot} ${Errors}
    Exec '"$INSTDIR\quillharbor.exe"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Function un.DataPage
  !insertmacro MUI_HEADER_TEXT "Your notes and settings" "Choose whether to keep them."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "Your notes, recordings and settings stay on this computer for a later installation of ${PRODUCT}, unless you remove them here."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Also remove my notes, recordings and settings"
  Pop $RemoveDataBox
  ${If} $RemoveData == 1
    ${NSD_Check} $RemoveDataBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $RemoveDataBox $RemoveData
  ${If} $RemoveData == ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${Else}
    StrCpy $RemoveData 0
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Only what the installer put there, file by file: never the rest of a folder chosen by hand.
  !insertmacro RemoveInstalledFiles
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $RemoveData == 1
    RMDir /r "$APPDATA\${IDENTIFIER}"
    RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
  ${EndIf}
SectionEnd
