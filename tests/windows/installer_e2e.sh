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
check "silent install" "$wine" "$installer" /S '/D=C:\KelvoInstallTest'
check "programs installed" test -f "$folder/bin/kelvo-flash.exe" -a -f "$folder/bin/kelvo-programmer.exe"
check "README and licences installed" test -f "$folder/README.md" -a -f "$folder/LICENSES.txt"
check "Start-menu shortcut for the window" test -f "$menu/Kelvo Programmer.lnk"
installed_runs() { "$wine" 'C:\KelvoInstallTest\bin\kelvo-flash.exe' --version | grep -q '^kelvo-flash '; }
check "installed kelvo-flash runs" installed_runs
registered() { "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvo Programmer' >/dev/null 2>&1; }
not_registered() { ! registered; }
check "uninstaller registered" registered
check "silent uninstall" "$wine" 'C:\KelvoInstallTest\Uninstall.exe' /S
# The uninstaller runs from a copy of itself and ends on its own time.
for _ in $(seq 60); do [ -e "$folder" ] || break; sleep 0.5; done
check "nothing left in the folder" test ! -e "$folder"
check "no Start-menu entries left" test ! -e "$menu"
check "no uninstall registration left" not_registered
echo "installer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
