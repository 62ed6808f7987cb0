#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks (preset "bench") and runs them: the hot per-pass functions
# (Google Benchmark), then vmherd supervising a steady job in real time and what
# that costs, then vmherd-report over a generated corpus (REPORT_FILES files of 100 KB,
# default 10000) beside cat of the same files, on two cores and on all. Usage: scripts/bench.sh [SECONDS]   (the supervised window,
# default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vmherd_ensure_deps

echo "=== bench: configure and build"
# Warnings are not fatal here: the optimised build sees GCC 12's false alarms at -O3,
# and the normal and sanitizer builds are the warning gates.
cmake --preset bench -DVMHERD_WERROR=OFF >/dev/null
cmake --build --preset bench -j "$(nproc)" \
  --target bench_hot_paths bench_overhead bench_overhead_qemu bench_floor bench_report_corpus bench_qemu_disks vmherd \
  vmherd-report VBoxManage vbox-sim-vm orvex-client-sim 2>&1 |
  grep -E "warning:|error:|FAILED" || true
test -x build/bench/bin/bench_overhead
echo "=== hot per-pass functions"
build/bench/bin/bench_hot_paths --benchmark_min_time=0.2
echo "=== supervision overhead (${1:-60} s of real time)"
build/bench/bin/bench_overhead "${1:-60}"
echo "=== supervision overhead on QEMU (${1:-60} s of real time)"
bash scripts/guest-image.sh build/bench/guest
build/bench/bin/bench_overhead_qemu build/bench/guest "${1:-60}"

# A real task's disk and ending on QEMU: start-up and slot disk for a 1 GiB image (full)
# and a 4 GiB one (mostly empty), first and second task, beside a copy of its own per task
# and an overlay booted by hand; then completion-to-exit beside plain QEMU's own exit.
# Last, what a checkpoint, a stop and a start from the saved state take.
bench_qemu_disks() {
  echo "=== QEMU: task start-up, slot disk, completion to exit, snapshots"
  build/bench/bin/bench_qemu_disks build/bench/guest
}
bench_qemu_disks

files=${REPORT_FILES:-10000}
corpus=build/bench/report-corpus
echo "=== vmherd-report against cat: $files files of 100 KB"
rm -rf "$corpus"
build/bench/bin/bench_report_corpus tests/report/data "$corpus" "$files" 100
du -sh "$corpus" | cut -f1 | sed 's/^/corpus: /'
# The floor is cat of the very files the report reads (found and sorted as it does), run
# just before it on the same cores; both read from the page cache, warmed by a first cat.
report_list=build/bench/report-files
find "$corpus" -name stderr.txt | sort >"$report_list"
xargs cat <"$report_list" >/dev/null
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); awk "BEGIN{print $t1 - $t0}"; }
for cores in "0,1" "all"; do
  [ "$cores" = "0,1" ] && [ "$(nproc)" -lt 2 ] && continue
  pin=(taskset -c "$cores")
  [ "$cores" = all ] && pin=()
  label=$([ "$cores" = all ] && echo "all $(nproc) cores" || echo "2 cores")
  cat_s=$(seconds "${pin[@]}" xargs -a "$report_list" cat)
  rep_s=$(seconds "${pin[@]}" build/bench/bin/vmherd-report -o build/bench/report.html "$corpus")
  awk -v l="$label" -v c="$cat_s" -v r="$rep_s" \
    'BEGIN{printf "%s: cat %.2f s, vmherd-report %.2f s: %.2f x cat (target: at most 1.5 x)\n", l, c, r, r / c}'
done
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f "vmherd-report on all cores: %e s wall, %U s user, %S s system, %M KB peak resident" \
    build/bench/bin/vmherd-report -o build/bench/report.html "$corpus"
fi
ls -l build/bench/report.html | awk '{print "page: " $5 " bytes"}'
rm -rf "$corpus" "$report_list"
