#!/usr/bin/env bash
# kelvo-programmer.exe under Wine on a display, driven from outside by window_test.exe against
# the native kelvo-sim as COM5: unpaced for the jobs and the exit question, paced for a close
# request during a job.
# Usage: window_e2e.sh WINDOWS_BUILD NATIVE_KELVO_SIM
# Needs DISPLAY and WINEPREFIX (and the quiet Wine settings) from scripts/test-windows.
set -uo pipefail
test_exe="$1/tests/windows/window_test.exe"
sim=$2
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
sim_pid=""
stop_sim() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; sim_pid=""; }
trap 'stop_sim; rm -rf "$work"' EXIT
start_sim() {  # start_sim ARGS...: a simulator linked as COM5 and registered as Wine's COM5
  stop_sim
  "$sim" "$@" >"$work/sim.out" &
  sim_pid=$!
  for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
  local pts
  pts=$(head -n1 "$work/sim.out")
  ln -sfn "$pts" "$WINEPREFIX/dosdevices/com5"
  # Wine lists in its port list only the ports registered here.
  "$wine" reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$pts" /f >/dev/null 2>&1
}
status=0
start_sim
"$wine" "$test_exe" --gtest_filter='NativeWindow.*' || status=1
start_sim --pace
"$wine" "$test_exe" --gtest_filter='NativeWindowPaced.*' || status=1
exit $status
