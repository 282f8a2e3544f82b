#!/usr/bin/env bash
# kelvo-programmer.exe under Wine on a display, driven from outside by window_test.exe against
# the native kelvo-sim as COM5: unpaced for the jobs and the exit question, paced for a close
# request during a job, and with a fault for a failure's reason.
# Usage: window_e2e.sh WINDOWS_BUILD NATIVE_KELVO_SIM
# Needs DISPLAY and WINEPREFIX (and the quiet Wine settings) from scripts/test-windows.
set -uo pipefail
test_exe="$1/tests/windows/window_test.exe"
sim=$2
. "$(dirname "$0")/e2e_common.sh"
status=0
start_sim
"$wine" "$test_exe" --gtest_filter='NativeWindow.*' || status=1
start_sim --pace
"$wine" "$test_exe" --gtest_filter='NativeWindowPaced.*' || status=1
start_sim --fail-at 3
"$wine" "$test_exe" --gtest_filter='NativeWindowFaulty.*' || status=1
exit $status
