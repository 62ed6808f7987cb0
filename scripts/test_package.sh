#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package, installs it with dpkg, runs the installed vmherd, removes
# the package and checks that none of its files is left. Needs root; skips otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v dpkg >/dev/null 2>&1; then
  echo "package test: skipped (no dpkg: not a Debian system)"; exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped (dpkg -i needs root; run scripts/package.sh to only build it)"; exit 0
fi
if dpkg-query -W -f='${Status}' vmherd 2>/dev/null | grep -q "ok installed"; then
  echo "package test: skipped (a vmherd package is already installed; it is left alone)"; exit 0
fi

fail() { echo "package test: FAILED: $*" >&2; exit 1; }
# dpkg refuses at once while another dpkg or apt holds its lock (an upgrade, another
# build on the machine): wait for the lock, up to 5 minutes, rather than fail on it.
dpkg_waiting() {
  local out rc deadline=$((SECONDS + 300))
  while :; do
    out=$(dpkg "$@" 2>&1) && return 0
    rc=$?
    if grep -q "lock" <<<"$out" && [ $SECONDS -lt $deadline ]; then sleep 2; continue; fi
    printf '%s\n' "$out" >&2
    return $rc
  done
}
installed=
# Whatever happens, the package does not outlive the test.
trap '[ -n "$installed" ] && dpkg_waiting -r vmherd >/dev/null 2>&1 || true' EXIT

echo "=== package: build"
deb=$(bash scripts/package.sh)
[ -f "$deb" ] || fail "no package at '$deb'"
version=$(sed -n 's/^project(vmherd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
case $(basename "$deb") in
  "vmherd_${version}_$(dpkg --print-architecture).deb") ;;
  *) fail "package named $(basename "$deb"), expected vmherd_${version}_<arch>.deb" ;;
esac
dpkg-deb -c "$deb" | grep -q 'VBoxManage\|standins' && fail "the stand-ins are in the main package"
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = "virtualbox | qemu-system-x86" ] || fail "Recommends: '$recommends'"

echo "=== package: install $(basename "$deb")"
dpkg_waiting -i "$deb" >/dev/null || fail "dpkg -i"
installed=1
mapfile -t files < <(dpkg -L vmherd)
out=$(cd / && env -i PATH=/usr/bin:/bin vmherd --version) || fail "vmherd --version exited $?"
[ "$(printf '%s\n' "$out" | head -n 1)" = "vmherd $version" ] || fail "vmherd --version said: $out"
for f in /usr/bin/vmherd /usr/bin/vmherd-report /usr/share/man/man1/vmherd.1.gz \
         /usr/share/man/man1/vmherd-report.1.gz /usr/share/doc/vmherd/copyright \
         /usr/share/doc/vmherd/jobs.md /usr/share/doc/vmherd/qemu-guest.md; do
  [ -f "$f" ] || fail "$f not installed"
done
for option in --check-job --hypervisor --qemu-dir --accel; do
  gzip -dc /usr/share/man/man1/vmherd.1.gz | grep -q -- "$option" || fail "man page lacks $option"
done
gzip -dc /usr/share/man/man1/vmherd-report.1.gz | grep -q 'details' ||
  fail "vmherd-report(1) lacks its options"
grep -q '^License: Apache-2.0' /usr/share/doc/vmherd/copyright || fail "copyright names no licence"

echo "=== package: remove"
dpkg_waiting -r vmherd >/dev/null || fail "dpkg -r"
installed=
left=()
for f in "${files[@]}"; do
  # Shared folders such as /usr/bin stay; every file and the package's own folders go.
  if [ -f "$f" ] || [ -L "$f" ] || { [ -d "$f" ] && [[ $f == */vmherd ]]; }; then left+=("$f"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left after dpkg -r: ${left[*]}"
echo "package test: passed ($(basename "$deb") installs, runs and removes cleanly)"
