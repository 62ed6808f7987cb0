#!/usr/bin/env bash
# Builds the benchmarks (preset "bench") and runs them: the hot per-pass functions
# (Google Benchmark), then vmherd supervising a steady job in real time and what
# that costs. Usage: scripts/bench.sh [SECONDS]   (the supervised window, default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vmherd_ensure_deps

echo "=== bench: configure and build"
# Warnings are not fatal here: the optimised build sees GCC 12's false alarms at -O3,
# and the normal and sanitizer builds are the warning gates.
cmake --preset bench -DVMHERD_WERROR=OFF >/dev/null
cmake --build --preset bench -j "$(nproc)" \
  --target bench_hot_paths bench_overhead bench_overhead_qemu vmherd VBoxManage vbox-sim-vm \
  orvex-client-sim 2>&1 |
  grep -E "warning:|error:|FAILED" || true
test -x build/bench/bin/bench_overhead
echo "=== hot per-pass functions"
build/bench/bin/bench_hot_paths --benchmark_min_time=0.2
echo "=== supervision overhead (${1:-60} s of real time)"
build/bench/bin/bench_overhead "${1:-60}"
echo "=== supervision overhead on QEMU (${1:-60} s of real time)"
bash scripts/guest-image.sh build/bench/guest
build/bench/bin/bench_overhead_qemu build/bench/guest "${1:-60}"
