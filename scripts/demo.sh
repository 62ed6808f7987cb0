#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a small job under the client stand-in against the VirtualBox stand-in, in a
# throwaway slot, and sums up how it ended. Usage: scripts/demo.sh [qemu]
# DEMO_SPEED (default 10) is how much faster than real time the job's clock runs.
# With "qemu" the same job runs in a real QEMU guest (scripts/guest-image.sh), on
# vmherd's QEMU controller, in real time unless DEMO_SPEED says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
vmherd_ensure_deps

mode=${1:-standin}
case $mode in standin|qemu) ;; *) echo "usage: $0 [qemu]" >&2; exit 2 ;; esac

echo "=== building vmherd and the stand-ins"
cmake --preset default >/dev/null
cmake --build --preset default --target vmherd VBoxManage vbox-sim-vm orvex-client-sim >/dev/null

bin=$PWD/build/default/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/vmherd-demo.XXXXXX")
slot=$work/slot
template=sim/demo
export VBOX_USER_HOME=$work/virtualbox
export PATH=$bin:$PATH
export ORVEX_TEST_CLOCK_SCALE=${DEMO_SPEED:-10}
if [ "$mode" = qemu ]; then
  # A real guest runs in real time.
  export ORVEX_TEST_CLOCK_SCALE=${DEMO_SPEED:-1}
  template=$work/template
  mkdir -p "$template"
  cp sim/demo-qemu/* "$template/"
  echo "=== guest image (cached after the first build)"
  bash scripts/guest-image.sh "$template"
fi
unset ORVEX_TEST_CLOCK_START
mkdir -p "$VBOX_USER_HOME"

echo "=== slot $slot"
if [ "$mode" = qemu ]; then
  echo "    job: sim/demo-qemu/vbox_job.xml and job.sh in a real QEMU guest, clock x$ORVEX_TEST_CLOCK_SCALE"
  echo "    (Ctrl-C ends the job, the client stand-in and the QEMU machine)"
else
  echo "    job: sim/demo/vbox_job.xml, guest: sim/demo/vm_image.vdi, clock x$ORVEX_TEST_CLOCK_SCALE"
  echo "    (Ctrl-C ends the job, the client stand-in and the VirtualBox stand-in's machine)"
fi

client_pid=
# Ctrl-C: end the client stand-in (it ends vmherd), then every machine of this
# demo's own VirtualBox home; a killed vmherd cannot power its machine off.
stop_demo() {
  trap - INT TERM HUP
  echo
  echo "=== interrupted: ending what the demo started"
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -TERM "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
    echo "    client stand-in (pid $client_pid) and vmherd ended"
  fi
  # The killed vmherd's guard would wait for the slot to go before it powers the
  # machine off; the demo removes the machine itself, so the guard goes first.
  if [ -f "$slot/stderr.txt" ]; then
    sed -n "s/.*Started the VM's guard. (PID = '\([0-9]*\)').*/\1/p" "$slot/stderr.txt" |
      sort -u | while read -r gpid; do
        # Only a guard of this demo: the pid may have been reused since.
        if tr '\0' ' ' <"/proc/$gpid/cmdline" 2>/dev/null | grep -q -- "^$bin/vmherd --guard "; then
          kill -TERM "$gpid" 2>/dev/null && echo "    guard of the killed vmherd (pid $gpid) ended"
        fi
      done
  fi
  VBoxManage -q list vms 2>/dev/null | sed -n 's/^"\(.*\)" {.*}$/\1/p' | while read -r vm; do
    VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1 || true
    VBoxManage -q unregistervm "$vm" --delete >/dev/null 2>&1 || true
    echo "    machine \"$vm\" powered off and removed"
  done
  # A QEMU machine is a process of its own, named by its pid file in the slot.
  for pidfile in "$slot"/orvex_*/qemu.pid; do
    [ -f "$pidfile" ] || continue
    kill -KILL "$(cat "$pidfile")" 2>/dev/null && echo "    QEMU machine (pid $(cat "$pidfile")) ended"
  done
  echo "    slot and logs kept in $work (remove it when done)"
  exit 130
}
trap stop_demo INT TERM HUP

set +e
# In the background so the trap runs at once; `wait` returns the stand-in's status.
"$bin/orvex-client-sim" --slot "$slot" --template "$template" \
    --link partial_result.txt=shared/partial_result.txt --upload-dir "$work/uploads" \
    --events "$work/events.jsonl" --task-output "$work/task.out" --timeout 3000 \
    -- "$bin/vmherd" --trickle 100 &
client_pid=$!
wait "$client_pid"
client_status=$?
client_pid=
set -e
trap - INT TERM HUP

# The value of "KEY":... in the last JSON line of `event`.
field() {
  grep "\"event\":\"$1\"" "$work/events.jsonl" | tail -n 1 |
    sed -n "s/.*\"$2\":\(\"[^\"]*\"\|[^,}]*\).*/\1/p" | tr -d '"'
}
count() { grep -c "\"event\":\"$1\"" "$work/events.jsonl" || true; }

echo
echo "=== summary"
echo "    ended:           $(field end outcome) after $(field end runs) run(s)"
echo "    exit status:     $(field exit status) (client stand-in: $client_status)"
if [ -f "$slot/orvex_finish_called" ]; then
  kind="message"
  [ "$(field finish notice)" = true ] && kind="notice for the volunteer"
  echo "    finish:          status $(field finish status), $kind" \
       "\"$(sed -n 2p "$slot/orvex_finish_called")\""
fi
if [ -f "$slot/orvex_temporary_exit" ]; then
  echo "    temporary exit:  $(field temporary_exit delay) s, reason \"$(field temporary_exit reason)\""
fi
if [ "$(field finish status)" = 0 ]; then
  # A job that finished with success is done, whatever it reported last.
  echo "    progress:        100 % (last reported $(field status fraction_done)), cpu $(field status current_cpu_time) s"
else
  echo "    progress:        $(field status fraction_done), cpu $(field status current_cpu_time) s"
fi
echo "    trickles:        $(count trickle) ($(grep '"event":"trickle"' "$work/events.jsonl" |
                                   sed -n 's/.*"variety":"\([^"]*\)".*/\1/p' | sort | uniq -c |
                                   awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }'))"
echo "    uploads:         $(count upload) ($(ls "$work/uploads" 2>/dev/null | paste -sd,))"
failed=$(grep '"event":"upload"' "$work/events.jsonl" |
           sed -n 's/.*"name":"\([^"]*\)".*"error":"\([^"]*\)".*/\1 (\2)/p' | paste -sd, || true)
[ -z "$failed" ] || echo "    uploads failed:  $failed"
if [ -f "$slot/shared/context.txt" ]; then
  echo "    floppy context:  the guest read $(wc -c <"$slot/shared/context.txt") bytes of init_data.xml"
fi
if [ "$mode" = qemu ]; then
  echo "    machines left:   $(find "$slot" -maxdepth 1 -type d -name 'orvex_*' | wc -l)" \
       "(QEMU processes: $(pgrep -fc "qemu-system.*$slot" || true))"
  echo "    guest lines:     $(grep -c 'Guest Log:' "$slot/stderr.txt" || true) in stderr.txt"
else
  echo "    machines left:   $(VBoxManage -q list vms | wc -l)"
fi
echo "    stderr.txt:      $slot/stderr.txt"
echo "    client events:   $work/events.jsonl"
echo "    (remove $work when done)"
exit "$client_status"
