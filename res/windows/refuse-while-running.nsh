; A program of ours that runs is never replaced or removed under it (a stale executable would
; stay): the window is found by its title in this session, and either program, in any session
; (another user's, a service's), by its file being in use. Included in the installer's and the
; uninstaller's section, before any file is touched.
FindWindow $0 "#32770" "Kelvo Programmer256 - Velmora LLC"
StrCmp $0 0 kelvo_window_closed
  MessageBox MB_OK|MB_ICONSTOP "Kelvo Programmer is running: close it, then try again." /SD IDOK
  Abort
kelvo_window_closed:
IfFileExists "$INSTDIR\bin\kelvo-programmer.exe" 0 kelvo_window_free
ClearErrors
FileOpen $1 "$INSTDIR\bin\kelvo-programmer.exe" a
IfErrors 0 kelvo_window_opened
  MessageBox MB_OK|MB_ICONSTOP "Kelvo Programmer is running: close it, then try again." /SD IDOK
  Abort
kelvo_window_opened:
FileClose $1
kelvo_window_free:
IfFileExists "$INSTDIR\bin\kelvo-flash.exe" 0 kelvo_flash_free
ClearErrors
FileOpen $1 "$INSTDIR\bin\kelvo-flash.exe" a
IfErrors 0 kelvo_flash_opened
  MessageBox MB_OK|MB_ICONSTOP "kelvo-flash is running: let it end, then try again." /SD IDOK
  Abort
kelvo_flash_opened:
FileClose $1
kelvo_flash_free:
