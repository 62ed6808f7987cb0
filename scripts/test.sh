#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test: a normal build, AddressSanitizer+UBSan, ThreadSanitizer
# for the runtime, and a bounded libFuzzer run. Usage: scripts/test.sh [STAGE...]
# with STAGE among default asan tsan fuzz (all when none is given).
# Every stage asked for runs even when an earlier one fails; the run ends with one
# table, the failed tests' names, and a last line "N passed, N failed, N skipped".
# The exit status is 0 only when nothing failed.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vmherd_ensure_deps || exit 1

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(default asan tsan fuzz)
for s in "${stages[@]}"; do
  case $s in
    default|asan|tsan|fuzz) ;;
    *) echo "unknown stage: $s" >&2; exit 2 ;;
  esac
done
cores=$(nproc)
# End-to-end tests mostly wait on the clock, so run more of them than there are cores.
test_jobs=$(( cores * 2 < 6 ? 6 : cores * 2 ))
fuzz_seconds=${FUZZ_SECONDS:-20}
results=build/test-results
mkdir -p "$results"

# One row per stage: name, passed, failed, skipped, seconds; failed names beside.
rows=()
failed_names=()

# Counts a ctest JUnit file into the globals p, f, k and the failed names.
count_junit() {
  local file=$1 stage=$2 name status
  p=0 f=0 k=0
  while IFS=$'\t' read -r name status; do
    case $status in
      run) p=$((p + 1)) ;;
      notrun|disabled) k=$((k + 1)) ;;
      *) f=$((f + 1)); failed_names+=("$stage: $name") ;;
    esac
  done < <(sed -n 's/.*<testcase name="\([^"]*\)".* status="\([^"]*\)".*/\1\t\2/p' "$file")
}

add_row() { rows+=("$1 $2 $3 $4 $5"); }

run_preset() {
  local preset=$1 targets=() start=$SECONDS junit=$results/$1.xml p f k
  # The thread-sanitized run covers what runs threads (the runtime and the report's readers)
  # and lib, whose launch of child processes every build shares.
  [ "$preset" = tsan ] && targets=(--target test_api test_report test_lib)
  echo "=== $preset: configure and build"
  rm -f "$junit"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$cores" "${targets[@]}"; }; then
    failed_names+=("$preset: (configure or build)")
    add_row "$preset" 0 1 0 $((SECONDS - start))
    return
  fi
  echo "=== $preset: test"
  # The browser check and the real machines run in the normal stage only (a label
  # exclusion given here replaces the preset's own).
  local skip=()
  [ "$preset" != default ] && skip=(-LE 'browser|realvm')
  ctest --preset "$preset" -j "$test_jobs" "${skip[@]}" --output-junit "$(pwd)/$junit"
  if [ -s "$junit" ]; then
    count_junit "$junit" "$preset"
  else
    p=0 f=1 k=0; failed_names+=("$preset: (ctest wrote no results)")
  fi
  add_row "$preset" "$p" "$f" "$k" $((SECONDS - start))
}

# The package is built, installed and removed once, with the normal build.
run_package() {
  local start=$SECONDS out=$results/package.log
  if bash scripts/test_package.sh 2>&1 | tee "$out"; then
    if grep -q '^package test: skipped' "$out"; then
      add_row package 0 0 1 $((SECONDS - start))
    else
      add_row package 1 0 0 $((SECONDS - start))
    fi
  else
    failed_names+=("package: scripts/test_package.sh")
    add_row package 0 1 0 $((SECONDS - start))
  fi
}

run_fuzz() {
  local start=$SECONDS
  echo "=== fuzz: configure and build"
  local targets=() src
  for src in fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
  if ! { cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$cores" --target "${targets[@]}"; }; then
    failed_names+=("fuzz: (configure or build)")
    add_row fuzz 0 1 0 $((SECONDS - start))
    return
  fi
  local bins=(build/fuzz/bin/fuzz_*)
  if [ ! -e "${bins[0]}" ]; then
    echo "fuzz: no targets"
    add_row fuzz 0 0 0 $((SECONDS - start))
    return
  fi
  mkdir -p build/fuzz/corpus build/fuzz/logs
  echo "=== fuzz: ${#bins[@]} targets, ${fuzz_seconds}s each"
  local verdicts=$results/fuzz.txt
  for b in "${bins[@]}"; do
    local name seeds
    name=$(basename "$b"); name=${name#fuzz_}
    seeds=fuzz/corpus/$name
    mkdir -p "build/fuzz/corpus/$name"
    [ -d "$seeds" ] || seeds=
    echo "$b build/fuzz/corpus/$name $seeds"
  done | xargs -P "$cores" -L 1 sh -c '
      name=$(basename "$0")
      if "$0" -max_total_time='"$fuzz_seconds"' -rss_limit_mb=2048 -timeout=10 -artifact_prefix=build/fuzz/logs/"$name"- "$1" $2 \
            >"build/fuzz/logs/$name.log" 2>&1; then
        echo "fuzz: $name ok"
      else
        echo "fuzz: $name FAILED"; tail -n 40 "build/fuzz/logs/$name.log"; exit 1
      fi' | tee "$verdicts"
  local ok bad name
  ok=$(grep -c '^fuzz: .* ok$' "$verdicts")
  bad=$(grep -c '^fuzz: .* FAILED$' "$verdicts")
  while read -r name; do failed_names+=("fuzz: $name"); done \
    < <(sed -n 's/^fuzz: \(.*\) FAILED$/\1/p' "$verdicts")
  # A target that gave no verdict at all (the runner itself broke) is a failure too.
  local missing=$(( ${#bins[@]} - ok - bad ))
  [ "$missing" -gt 0 ] && { bad=$((bad + missing)); failed_names+=("fuzz: $missing target(s) without a verdict"); }
  add_row fuzz "$ok" "$bad" 0 $((SECONDS - start))
}

for s in "${stages[@]}"; do
  case $s in
    default) run_preset default; run_package ;;
    asan|tsan) run_preset "$s" ;;
    fuzz) run_fuzz ;;
  esac
done

total_p=0 total_f=0 total_k=0
echo
echo "=== results"
printf '%-8s %8s %8s %8s %8s\n' stage passed failed skipped minutes
for r in "${rows[@]}"; do
  read -r name p f k secs <<<"$r"
  printf '%-8s %8d %8d %8d %8s\n' "$name" "$p" "$f" "$k" "$(awk -v s="$secs" 'BEGIN { printf "%.1f", s / 60 }')"
  total_p=$((total_p + p)) total_f=$((total_f + f)) total_k=$((total_k + k))
done
if [ ${#failed_names[@]} -gt 0 ]; then
  echo "failed:"
  printf '  %s\n' "${failed_names[@]}"
fi
echo "$total_p passed, $total_f failed, $total_k skipped"
[ "$total_f" -eq 0 ]
