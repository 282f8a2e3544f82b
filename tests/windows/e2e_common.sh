# What the Windows end-to-end scripts share; sourced after they set `sim` (the native kelvo-sim,
# where they use one). Needs WINEPREFIX (and the quiet Wine settings) from scripts/test-windows.
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
sim_pid=""
stop_sim() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null; sim_pid=""; }
trap 'stop_sim; rm -rf "$work"' EXIT
passed=0
failed=0
check() {  # check NAME COMMAND...: counts and names the outcome
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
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
