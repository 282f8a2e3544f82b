#!/usr/bin/env bash
# kelvo-flash.exe under Wine against the native kelvo-sim reached as COM5: an update, a verify
# and a read-out whose files must equal the native build's, and a silent device.
# Usage: flash_exe_e2e.sh WINDOWS_BUILD NATIVE_KELVO_FLASH NATIVE_KELVO_SIM
# Needs WINEPREFIX (and the quiet Wine settings) from scripts/test-windows.
set -uo pipefail
exe="$1/kelvo-flash.exe"
flash=$2
sim=$3
. "$(dirname "$0")/e2e_common.sh"
crc() { "$flash" inspect "$1" --capacity "$2" | grep crc32; }

head -c 262144 /dev/urandom >"$work/f.bin"
head -c 4096 /dev/urandom >"$work/e.bin"
"$flash" bin2hex "$work/f.bin" "$work/f.hex" >/dev/null
"$flash" bin2hex "$work/e.bin" "$work/e.hex" >/dev/null

start_sim --save-flash "$work/device.hex"
check "update" "$wine" "$exe" write -p COM5 --flash "$work/f.hex" --eeprom "$work/e.hex" --all-eeprom \
  --progress none >"$work/write.out" 2>&1
check "update log" grep -q "Resetting the Instrument... Ok!" "$work/write.out"
check "verify" "$wine" "$exe" verify -p COM5 --flash "$work/f.hex" --eeprom "$work/e.hex" \
  --all-eeprom --progress none >/dev/null 2>&1
check "read-out" "$wine" "$exe" read -p COM5 --flash "$work/w-f.hex" --eeprom "$work/w-e.hex" \
  --progress none >/dev/null 2>&1
stop_sim
check "device holds the image" test "$(crc "$work/device.hex" 262144)" = "$(crc "$work/f.hex" 262144)"

# The native build reads the same device: the files must be identical, byte for byte.
start_sim --flash "$work/device.hex" --eeprom "$work/e.hex"
native_port=$(head -n1 "$work/sim.out")
"$flash" read -p "$native_port" --flash "$work/n-f.hex" --eeprom "$work/n-e.hex" --progress none \
  >/dev/null 2>&1
check "flash file as native" cmp -s "$work/w-f.hex" "$work/n-f.hex"
check "EEPROM file as native" cmp -s "$work/w-e.hex" "$work/n-e.hex"

start_sim --silent-at 3
"$wine" "$exe" write -p COM5 --flash "$work/f.hex" --eeprom "$work/e.hex" --timeout-ms 300 \
  --progress none >/dev/null 2>"$work/silent.err"
check "silent device exits 1" test $? -eq 1
check "silent device says why" grep -q "no reply within 300 ms" "$work/silent.err"
stop_sim

# The adapter pulled while the probe waits for a unit that never answers: the port's transfers
# fail, and kelvo-flash.exe ends within 3 s saying why instead of waiting for ever.
start_sim --boot-delay 600000
"$wine" "$exe" write -p COM5 --flash "$work/f.hex" --eeprom "$work/e.hex" --wait-s 60 \
  --progress none >/dev/null 2>"$work/pulled.err" &
pulled=$!
# Pulled once kelvo-flash.exe has the port open (a slow first start of Wine may take seconds):
# its own process holds the simulator's pseudo-terminal (another process may still hold a terminal
# of the same number from an earlier simulator).
pulled_pts=$(head -n1 "$work/sim.out")
port_opened() { [ -n "$(find "/proc/$pulled/fd" -lname "$pulled_pts" -print -quit 2>/dev/null)" ]; }
for _ in $(seq 200); do port_opened && break; sleep 0.1; done
sleep 0.5
stop_sim
pulled_at=$SECONDS
wait "$pulled"
pulled_status=$?
check "pulled during the probe exits 1" test "$pulled_status" -eq 1
check "pulled during the probe ends within 3 s" test $((SECONDS - pulled_at)) -le 3
check "pulled during the probe says why" grep -q "device disconnected" "$work/pulled.err"

# Names in any script arrive whole (the command line is taken in UTF-16), and two different
# names are two files.
export LANG=C.UTF-8
check "Unicode output name" "$wine" "$exe" bin2hex "$work/e.bin" "$work/Öl_ö-файл.hex"
check "the file has that name" test -s "$work/Öl_ö-файл.hex"
check "Unicode input name" "$wine" "$exe" inspect "$work/Öl_ö-файл.hex" --capacity 4096
start_sim --flash "$work/f.hex" --eeprom "$work/e.hex"
cp "$work/f.hex" "$work/а.hex"
cp "$work/e.hex" "$work/б.hex"
check "two Cyrillic names are two files" "$wine" "$exe" verify -p COM5 --flash "$work/а.hex" \
  --eeprom "$work/б.hex" --all-eeprom --progress none
stop_sim
# Windows' device names: NUL takes a read-out as /dev/null does; another device is refused
# before the device is touched.
start_sim --flash "$work/f.hex"
check "read-out to NUL" "$wine" "$exe" read -p COM5 --flash NUL --eeprom "$work/nul-e.hex" \
  --progress none
"$wine" "$exe" read -p COM5 --flash "$work/x.hex" --eeprom CON --progress none >/dev/null \
  2>"$work/con.err"
check "CON refused" test $? -eq 1
check "CON refused says why" grep -q "not a file" "$work/con.err"
check "COM5: is a port name" "$wine" "$exe" read -p COM5: --flash "$work/c-f.hex" \
  --eeprom "$work/c-e.hex" --progress none
stop_sim

# A console process that loads user32 is told of no log-off or shut-down: neither the program
# nor setupapi (which loads it) may be among its imports.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
check "imports no user32" bash -c '! grep -qx user32.dll <<<"$1"' _ "$imports"
check "imports no setupapi" bash -c '! grep -qx setupapi.dll <<<"$1"' _ "$imports"
check "imports kernel32" grep -qx kernel32.dll <<<"$imports"

echo "kelvo-flash.exe: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
