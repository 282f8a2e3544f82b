#!/usr/bin/env bash
# Installs the build into a fresh folder and checks what a Linux user gets: the programs under
# bin/, a valid desktop entry, the icon at each size, a man page per program, and the completion.
# Usage: install_layout_test.sh BUILD_DIR WITH_GUI(0|1)
set -euo pipefail
build=$1
gui=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/usr" >/dev/null
failed=0
expect() { [ -e "$root/usr/$1" ] || { echo "missing: $1"; failed=$((failed + 1)); }; }
programs=(kelvo-flash kelvo-sim)
[ "$gui" = 1 ] && programs+=(kelvo-programmer)
for p in "${programs[@]}"; do
  expect "bin/$p"
  expect "share/man/man1/$p.1"
  man -l "$root/usr/share/man/man1/$p.1" 2>/dev/null | grep -q "$p" || {
    echo "man page of $p does not render"; failed=$((failed + 1)); }
done
grep -q -- "--only-changed" "$root/usr/share/man/man1/kelvo-flash.1" || {
  echo "kelvo-flash(1) lacks the commands' options"; failed=$((failed + 1)); }
expect share/bash-completion/completions/kelvo-flash
bash -n "$root/usr/share/bash-completion/completions/kelvo-flash" || failed=$((failed + 1))
if [ "$gui" = 1 ]; then
  expect share/applications/kelvo-programmer.desktop
  desktop-file-validate "$root/usr/share/applications/kelvo-programmer.desktop" || failed=$((failed + 1))
  for s in 16 32 48; do expect "share/icons/hicolor/${s}x${s}/apps/kelvo-programmer.png"; done
fi
"$root/usr/bin/kelvo-flash" --version | grep -q "kelvo-flash 1.0" || failed=$((failed + 1))
echo "install layout: $failed problem(s)"
[ "$failed" -eq 0 ]
