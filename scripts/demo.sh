#!/usr/bin/env bash
# Builds the framework and runs the demo host end to end in a home folder of its own
# (build/demo-home): it initialises crash reporting, watches SIGTERM, then is ended by SIGTERM
# sent from this script. Shows the exit status and what the library left: the report, the
# custom data, the daemon's journal and the debug log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
home="$PWD/build/demo-home"
rm -rf "$home" && mkdir -p "$home/Library/Logs/Zelto/CrDebugLogs" "$home/work"
: > "$home/Library/Logs/Zelto/CrDebugLogs/generatecrlogornot.txt"
demo="$PWD/build/examples/Zelto Demo.app/Contents/MacOS/Zelto Demo"
out="$home/demo-output.txt"

cd "$home/work"
HOME="$home" "$demo" >"$out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "ready" "$out" 2>/dev/null && break; sleep 0.1; done
cat "$out"
echo "demo.sh: sending SIGTERM to $pid"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
tail -n +"$(( $(grep -n ready "$out" | cut -d: -f1) + 1 ))" "$out"
if [ "$status" -gt 128 ]; then
  echo "demo.sh: the demo ended by signal $((status - 128)) ($(kill -l $((status - 128))))"
else
  echo "demo.sh: the demo exited with status $status"
fi
sleep 0.3  # the daemon notices its host has gone and writes its last journal line

show() { for f in "$@"; do [ -f "$f" ] && { echo; echo "== ${f#$home/}"; cat "$f"; }; done; return 0; }
echo
echo "Files the library left in $home:"
find "$home/Library" -type f | sed "s|^$home/|  |" | sort
show "$home"/Library/Logs/DiagnosticReports/*
show "$home"/Library/Logs/Zelto/data_*.txt "$home"/Library/Logs/Zelto/ZeltoCRDaemon-*.log
show "$home"/Library/Logs/Zelto/CrDebugLogs/CRLog-*.txt

# A second run that ends normally: it posts the normal-exit notice on a private session bus,
# which the daemon records in its journal.
if command -v dbus-daemon >/dev/null; then
  echo
  echo "demo.sh: a second run that exits normally, with a private session bus"
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  address=$(echo "$bus" | head -1); buspid=$(echo "$bus" | tail -1)
  (cd "$home/work" && HOME="$home" DBUS_SESSION_BUS_ADDRESS="$address" "$demo" --exit-normally) || true
  sleep 0.3
  kill "$buspid" 2>/dev/null || true
  latest=$(ls -t "$home"/Library/Logs/Zelto/ZeltoCRDaemon-*.log | head -1)
  show "$latest"
fi
exit 0
