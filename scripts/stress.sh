#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Keeps every core this shell may use busy, for trying the tests on a loaded host.
#   scripts/stress.sh start   stress-ng --cpu with twice as many workers as cores
#   scripts/stress.sh stop    ends the workers this script started
#   scripts/stress.sh status
#   scripts/stress.sh run CMD...   start, run CMD, stop (also when CMD fails); CMD's status
# "Cores" are those of the affinity mask, so `taskset -c 0,1 scripts/stress.sh start`
# loads cores 0 and 1 only; WORKERS overrides the count. The pid is kept in
# build/stress.pid (STRESS_PID_FILE overrides).
set -uo pipefail
cd "$(dirname "$0")/.."
pid_file=${STRESS_PID_FILE:-build/stress.pid}

running() { [ -s "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; }

start() {
  if running; then echo "stress: already running (pid $(cat "$pid_file"))"; return 0; fi
  if ! command -v stress-ng >/dev/null 2>&1; then
    . scripts/deps.sh
    if [ "$(id -u)" -eq 0 ]; then
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${VMHERD_LOAD_PACKAGES[@]}"; } >/dev/null
    fi
    command -v stress-ng >/dev/null 2>&1 || { echo "stress: stress-ng is not installed" >&2; return 1; }
  fi
  local workers=${WORKERS:-$(( $(nproc) * 2 ))}
  mkdir -p "$(dirname "$pid_file")"
  # Its own session, so stop ends the parent and every worker and nothing else.
  setsid stress-ng --cpu "$workers" --timeout 0 --quiet </dev/null >/dev/null 2>&1 &
  echo $! >"$pid_file"
  echo "stress: $workers cpu workers on cores $(taskset -pc $$ | sed 's/.*: //') (pid $!)"
}

stop() {
  running || { rm -f "$pid_file"; echo "stress: not running"; return 0; }
  local pid
  pid=$(cat "$pid_file")
  # The session's group: stress-ng and the workers it forked.
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
  rm -f "$pid_file"
  echo "stress: stopped"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) if running; then echo "stress: running (pid $(cat "$pid_file"))"; else echo "stress: not running"; fi ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: $0 run CMD..." >&2; exit 2; }
    start || exit 1
    trap stop EXIT
    "$@"
    ;;
  *) echo "usage: $0 start|stop|status|run CMD..." >&2; exit 2 ;;
esac
