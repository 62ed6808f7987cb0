#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of vmherd with CPack and prints its path.
# Usage: scripts/package.sh   (the stand-ins are not in it; see the README)
# BUILD_JOBS (default: every core) is the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vmherd_ensure_deps

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Quiet unless a step fails; then its output is shown.
step() { "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "package: failed: $*" >&2; exit 1; }; }

step cmake --preset package
# BUILD_JOBS bounds the build on a shared machine.
step cmake --build --preset package -j "${BUILD_JOBS:-$(nproc)}" \
  --target vmherd vmherd-report vmherd-manpage vmherd-report-manpage
out=$PWD/build/package/deb
rm -rf "$out"
step cpack --config build/package/CPackConfig.cmake -G DEB -B "$out"
ls "$out"/vmherd_*.deb
