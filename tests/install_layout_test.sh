#!/usr/bin/env bash
# Installs the build into a fresh folder and checks what a Linux user gets: the programs under
# bin/, a valid desktop entry and AppStream metainfo, the icon at each size, a compressed man page
# per program, both completions, the copyright and changelog; then packs the build as a Debian
# package and has lintian check it.
# Usage: install_layout_test.sh BUILD_DIR WITH_GUI(0|1)
set -euo pipefail
build=$1
gui=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/usr" >/dev/null
failed=0
problem() { echo "$*"; failed=$((failed + 1)); }
expect() { [ -e "$root/usr/$1" ] || problem "missing: $1"; }
programs=(kelvo-flash kelvo-sim)
[ "$gui" = 1 ] && programs+=(kelvo-programmer)
for p in "${programs[@]}"; do
  expect "bin/$p"
  expect "share/man/man1/$p.1.gz"
  page=$(man -l "$root/usr/share/man/man1/$p.1.gz" 2>/dev/null || true)
  grep -q "$p" <<<"$page" || problem "man page of $p does not render"
  grep -q "$build" <<<"$page" && problem "man page of $p names the build folder"
  grep -q "SEE ALSO" <<<"$page" || problem "man page of $p has no SEE ALSO"
done
flash_page=$(man -l "$root/usr/share/man/man1/kelvo-flash.1.gz" 2>/dev/null)
for section in EXAMPLES FILES RECORDS "EXIT STATUS" "--only-changed" "pages_written"; do
  grep -q -- "$section" <<<"$flash_page" || problem "kelvo-flash(1) lacks $section"
done
[ "$(grep -c "ended by signal" <<<"$flash_page")" -eq 1 ] ||
  problem "kelvo-flash(1) states the exit statuses more than once"
expect share/bash-completion/completions/kelvo-flash
bash -n "$root/usr/share/bash-completion/completions/kelvo-flash" || problem "bash completion"
expect share/zsh/vendor-completions/_kelvo-flash
expect share/doc/kelvo-programmer/copyright
expect share/doc/kelvo-programmer/changelog.gz
for f in README.md station.md station.toml records.md record.schema.json examples/demo-flash.hex \
    examples/demo-eeprom.hex examples/rsyslog-line-pc.conf examples/rsyslog-central.conf; do
  expect share/doc/kelvo-programmer/$f
done
expect share/lintian/overrides/kelvo-programmer
if [ "$gui" = 1 ]; then
  expect share/applications/kelvo-programmer.desktop
  desktop-file-validate "$root/usr/share/applications/kelvo-programmer.desktop" ||
    problem "desktop entry"
  metainfo=$root/usr/share/metainfo/com.velmora.kelvo-programmer.metainfo.xml
  expect share/metainfo/com.velmora.kelvo-programmer.metainfo.xml
  appstreamcli validate --no-net "$metainfo" >/dev/null || problem "AppStream metainfo"
  for s in 16 32 48; do expect "share/icons/hicolor/${s}x${s}/apps/kelvo-programmer.png"; done
fi
"$root/usr/bin/kelvo-flash" --version | grep -q "kelvo-flash 1.0" || problem "--version"

# The package as Debian users get it, and lintian's word on it.
if command -v lintian >/dev/null && command -v cpack >/dev/null; then
  packed=$(mktemp -d)
  (cd "$build" && cpack -G DEB -B "$packed" >/dev/null) || problem "cpack -G DEB"
  deb=$(ls "$packed"/kelvo-programmer_*.deb 2>/dev/null | head -n1)
  if [ -n "$deb" ]; then
    report=$(lintian --fail-on error,warning "$deb" 2>&1) || { echo "$report"; problem "lintian"; }
  else
    problem "no package was made"
  fi
  rm -rf "$packed"
else
  problem "lintian or cpack is missing (scripts/setup installs them)"
fi
echo "install layout: $failed problem(s)"
[ "$failed" -eq 0 ]
