#!/usr/bin/env bash
# Builds and runs every test: a normal build, AddressSanitizer+UBSan, ThreadSanitizer
# for the runtime, and a bounded libFuzzer run. Usage: scripts/test.sh [STAGE...]
# with STAGE among default asan tsan fuzz (all when none is given).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vmherd_ensure_deps

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(default asan tsan fuzz)
cores=$(nproc)
# End-to-end tests mostly wait on the clock, so run more of them than there are cores.
test_jobs=$(( cores * 2 < 6 ? 6 : cores * 2 ))
fuzz_seconds=${FUZZ_SECONDS:-20}

run_preset() {
  local p=$1 targets=()
  # The thread-sanitized run covers what runs threads: the runtime and the report's readers.
  [ "$p" = tsan ] && targets=(--target test_api test_report)
  echo "=== $p: configure and build"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$cores" "${targets[@]}"
  echo "=== $p: test"
  # The browser check and the real machines run in the normal stage only (a label
  # exclusion given here replaces the preset's own).
  local skip=()
  [ "$p" != default ] && skip=(-LE 'browser|realvm')
  ctest --preset "$p" -j "$test_jobs" "${skip[@]}"
  # The package is built, installed and removed once, with the normal build.
  if [ "$p" = default ]; then bash scripts/test_package.sh; fi
}

run_fuzz() {
  echo "=== fuzz: configure and build"
  cmake --preset fuzz >/dev/null
  local targets=() src
  for src in fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
  cmake --build --preset fuzz -j "$cores" --target "${targets[@]}"
  local bins=(build/fuzz/bin/fuzz_*) failed=0 total=0
  [ -e "${bins[0]}" ] || { echo "fuzz: no targets"; return 0; }
  mkdir -p build/fuzz/corpus build/fuzz/logs
  echo "=== fuzz: ${#bins[@]} targets, ${fuzz_seconds}s each"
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
      fi' || failed=1
  return $failed
}

for s in "${stages[@]}"; do
  case $s in
    default|asan|tsan) run_preset "$s" ;;
    fuzz) run_fuzz ;;
    *) echo "unknown stage: $s" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"
