; The Windows installer, built by scripts/package-windows.sh with Debian's
; makensis. The script passes:
;   VERSION     the project's version (major.minor.patch)
;   STAGE       the folder holding the programs, DLLs and licences to install
;   ICON        the player's icon
;   LICENSE     the project's licence (the GNU GPL), with Windows' line ends
;   OUTFILE     the installer to write
; and writes two lists of its own beside this file's copy: install-files.nsh
; (one File line per file) and uninstall-files.nsh (one Delete line per file,
; then the folders), so that uninstalling removes exactly what was written
; and nothing a listener put into the folder.

Unicode true
; A 64-bit installer: Debian's makensis builds a 32-bit one by default, which
; a 64-bit-only Windows (or Wine) cannot run.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Halvane Ostrel Vantle Quenda"
!define PUBLISHER "The Halvane Ostrel Vantle Quenda project"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\quenda"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\quenda"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

; The installer's own version resource, as Explorer's Details tab shows it.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quenda.exe"
; The licence before anything is installed. The GPL grants rights and asks
; for no agreement to use the program, so the page goes on with Next rather
; than "I Agree".
!define MUI_PAGE_HEADER_TEXT "Licence"
!define MUI_PAGE_HEADER_SUBTEXT "The terms under which you may use, share and change the program."
!define MUI_LICENSEPAGE_TEXT_TOP "The program is free software under the GNU General Public License:"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "You may use the program for any purpose. The licence sets the terms for sharing and changing it; the licenses folder in the program's folder gives the terms of its parts."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ; Program Files and the registry as a 64-bit program sees them; the
  ; shortcut for every user of the machine.
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  !include "install-files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetOutPath "$INSTDIR"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\quenda.exe" "" "$INSTDIR\quenda.exe" 0

  ; The entry in Apps & features.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quenda.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; The size in KiB, of what was just written.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  ; The listener's own favourites in %APPDATA%\quenda are theirs: kept.
  Delete "${SHORTCUT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  !include "uninstall-files.nsh"
  Delete "$INSTDIR\uninstall.exe"
  ; Last, so that the folder's going means the uninstall is through.
  RMDir "$INSTDIR"
SectionEnd
