#!/usr/bin/env bash
# The Windows installer under Wine: made by CPack (NSIS, 64-bit), installed silently into a
# folder of the test's own, the installed kelvo-flash.exe run, then uninstalled silently, which
# must leave nothing behind: no files, no Start-menu entries, no uninstall registration.
# Usage: installer_e2e.sh WINDOWS_BUILD
# Needs WINEPREFIX (and the quiet Wine settings) from scripts/test-windows.
set -uo pipefail
build=$1
. "$(dirname "$0")/e2e_common.sh"
(cd "$build" && cpack -G NSIS64 -B "$work" >"$work/cpack.log" 2>&1) || cat "$work/cpack.log"
installer=$(ls "$work"/kelvo-programmer-*-win64.exe 2>/dev/null | head -n1)
check "installer made" test -n "$installer"
folder="$WINEPREFIX/drive_c/KelvoInstallTest"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kelvo Programmer"
rm -rf "$folder"
# A machine PATH longer than NSIS's 1,024-character strings, as a developer's PC has: install and
# uninstall must leave it exactly as it was.
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
machine_path() { "$wine" reg query "$environment" /v Path 2>/dev/null | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]* *//p'; }
original_path=$(machine_path)
long_path='C:\windows\system32;C:\windows'
for i in $(seq 40); do long_path+=";C:\Tools\Vendor Toolchain $i\bin"; done
"$wine" reg add "$environment" /v Path /t REG_EXPAND_SZ /d "$long_path" /f >/dev/null 2>&1
# The user's own PATH too (HKCU\Environment, REG_EXPAND_SZ), naming the program's folder: about
# 1,000 characters, which NSIS's string functions can still read (and so could edit), for the
# all-users install; beyond 1,024 for the per-user one. No install or uninstall edits a PATH.
user_environment='HKCU\Environment'
user_path() { "$wine" reg query "$user_environment" /v Path 2>/dev/null | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]* *//p'; }
original_user_path=$(user_path)
set_user_path() {  # set_user_path FOLDER LENGTH: a PATH of about LENGTH characters holding FOLDER
  user_long_path='%USERPROFILE%\bin'
  while [ "${#user_long_path}" -lt "$2" ]; do user_long_path+=";C:\Tools\Kit ${#user_long_path}\bin"; done
  user_long_path+=";$1"
  "$wine" reg add "$user_environment" /v Path /t REG_EXPAND_SZ /d "$user_long_path" /f >/dev/null 2>&1
}
set_user_path 'C:\KelvoInstallTest\bin' 950
check "the user's PATH is under 1,024 characters" test "${#user_long_path}" -lt 1024
path_kept() { [ "$(machine_path)" = "$long_path" ] && [ "$(user_path)" = "$user_long_path" ]; }
check "the test's PATH is longer than 1,024 characters" test "${#long_path}" -gt 1024
check "silent install" "$wine" "$installer" /S '/D=C:\KelvoInstallTest'
check "PATH as it was after the install" path_kept
check "programs installed" test -f "$folder/bin/kelvo-flash.exe" -a -f "$folder/bin/kelvo-programmer.exe"
check "README and licences installed" test -f "$folder/README.md" -a -f "$folder/LICENSES.txt"
check "Start-menu shortcut for the window" test -f "$menu/Kelvo Programmer.lnk"
installed_runs() { "$wine" 'C:\KelvoInstallTest\bin\kelvo-flash.exe' --version | grep -q '^kelvo-flash '; }
check "installed kelvo-flash runs" installed_runs
reg_has() {  # reg_has KEY: 0 there, 1 not there; anything else is reg.exe failing, and shown
  "$wine" reg query "$1" >/dev/null 2>"$work/reg.err"
  local status=$?
  [ "$status" -le 1 ] || { echo "reg query $1: exit $status"; cat "$work/reg.err"; }
  return "$status"
}
machine_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvo Programmer'
registered() { reg_has "$machine_key"; }
not_registered() { reg_has "$machine_key"; [ $? -eq 1 ]; }
check "uninstaller registered" registered
# While the installed window runs, the uninstaller refuses and leaves everything in place.
"$wine" 'C:\KelvoInstallTest\bin\kelvo-programmer.exe' >/dev/null 2>&1 &
running=$!
sleep 4
# The uninstaller runs from a copy of itself: what it did shows in the folder, some time later.
"$wine" 'C:\KelvoInstallTest\Uninstall.exe' /S
sleep 8
check "uninstall refused while the program runs" test -f "$folder/bin/kelvo-programmer.exe" -a -f "$folder/Uninstall.exe"
"$wine" taskkill /f /im kelvo-programmer.exe >/dev/null 2>&1
wait "$running" 2>/dev/null
check "silent uninstall" "$wine" 'C:\KelvoInstallTest\Uninstall.exe' /S
# The uninstaller runs from a copy of itself and ends on its own time.
for _ in $(seq 60); do [ -e "$folder" ] || break; sleep 0.5; done
check "nothing left in the folder" test ! -e "$folder"
check "no Start-menu entries left" test ! -e "$menu"
check "no uninstall registration left" not_registered
check "PATH as it was after the uninstall" path_kept
check "the user's PATH as it was after the uninstall, by type too" bash -c \
  '"$0" reg query "$1" /v Path | grep -q REG_EXPAND_SZ' "$wine" "$user_environment"

# Per-user (what a user without administrator rights gets; /CurrentUser asks for it here, where
# Wine makes everyone an administrator): into the user's own programs folder, with the shortcut
# and the registration for that user alone.
user_root="$WINEPREFIX/drive_c/users/$(id -un)"
user_folder="$user_root/AppData/Local/Programs/Kelvo Programmer"
user_menu="$user_root/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kelvo Programmer"
user_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvo Programmer'
user_registered() { reg_has "$user_key"; }
not_user_registered() { reg_has "$user_key"; [ $? -eq 1 ]; }
rm -rf "$user_folder"
set_user_path 'C:\users\'"$(id -un)"'\AppData\Local\Programs\Kelvo Programmer\bin' 1100
check "the user's PATH is over 1,024 characters" test "${#user_long_path}" -gt 1024
check "per-user install" "$wine" "$installer" /S /CurrentUser
check "PATHs as they were after the per-user install" path_kept
check "per-user programs in the user's folder" test -f "$user_folder/bin/kelvo-flash.exe"
check "per-user shortcut in the user's Start menu" test -f "$user_menu/Kelvo Programmer.lnk"
check "per-user registration for the user" user_registered
check "no registration for all users" not_registered
check "per-user uninstall" "$wine" "$(tr '/' '\\' <<<"C:/users/$(id -un)/AppData/Local/Programs/Kelvo Programmer/Uninstall.exe")" /S
for _ in $(seq 60); do [ -e "$user_folder" ] || break; sleep 0.5; done
check "nothing left of the per-user install" test ! -e "$user_folder" -a ! -e "$user_menu"
check "no per-user registration left" not_user_registered
check "PATHs as they were after the per-user uninstall" path_kept

# An older per-user install goes before a new install for all users: nothing of it stays.
check "older per-user install" "$wine" "$installer" /S /CurrentUser
check "older per-user install registered" user_registered
check "install for all users over it" "$wine" "$installer" /S '/D=C:\KelvoInstallTest'
for _ in $(seq 60); do [ -e "$user_folder/bin" ] || break; sleep 0.5; done
check "the per-user install is gone" test ! -e "$user_folder/bin/kelvo-flash.exe" -a ! -e "$user_menu"
check "its registration is gone" not_user_registered
check "the new one stands" test -f "$folder/bin/kelvo-flash.exe"
check "and is registered" registered
check "uninstall of the new one" "$wine" 'C:\KelvoInstallTest\Uninstall.exe' /S
for _ in $(seq 60); do [ -e "$folder" ] || break; sleep 0.5; done
check "nothing left after both" test ! -e "$folder" -a ! -e "$user_folder"
"$wine" reg add "$environment" /v Path /t REG_EXPAND_SZ /d "$original_path" /f >/dev/null 2>&1
if [ -n "$original_user_path" ]; then
  "$wine" reg add "$user_environment" /v Path /t REG_EXPAND_SZ /d "$original_user_path" /f >/dev/null 2>&1
else
  "$wine" reg delete "$user_environment" /v Path /f >/dev/null 2>&1
fi
echo "installer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
