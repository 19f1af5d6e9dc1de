#!/usr/bin/env bash
# Builds the framework and runs the demo host end to end in a home folder of its own
# (build/demo-home): it initialises crash reporting, watches SIGTERM, then is ended by SIGTERM
# sent from this script. Shows the steps, the report the library wrote and the files it left;
# the full debug log stays in a file whose path is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }

step "1/5 Building the framework (build/ZeltoCrashReporter.framework)"
bash scripts/build.sh build >/dev/null
home="$PWD/build/demo-home"
rm -rf "$home" && mkdir -p "$home/Library/Logs/Zelto/CrDebugLogs" "$home/work"
: > "$home/Library/Logs/Zelto/CrDebugLogs/generatecrlogornot.txt"  # debug logging on
demo="$PWD/build/examples/Zelto Demo.app/Contents/MacOS/Zelto Demo"
out="$home/demo-output.txt"

step "2/5 Starting Zelto Demo.app with HOME=$home"
cd "$home/work"
HOME="$home" "$demo" >"$out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "ready" "$out" 2>/dev/null && break; sleep 0.1; done
indent <"$out"

step "3/5 Ending it with SIGTERM, as a logout or a process manager would"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
tail -n +"$(($(grep -n ready "$out" | cut -d: -f1) + 1))" "$out" | indent
if [ "$status" -gt 128 ]; then
  echo "   the demo ended by signal $((status - 128)) (SIG$(kill -l $((status - 128)))), as it would without the library"
else
  echo "   the demo exited with status $status"
fi
sleep 0.3  # the daemon notices its host has gone and writes its last journal line

reports=("$home"/Library/Logs/DiagnosticReports/*)
step "4/5 The report: ${reports[0]#"$home"/}"
[ -f "${reports[0]}" ] && indent <"${reports[0]}"

step "5/5 A second run that exits normally and posts the normal-exit notice: no report"
if command -v dbus-daemon >/dev/null; then
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  address=$(echo "$bus" | head -1)
  buspid=$(echo "$bus" | tail -1)
  (cd "$home/work" && HOME="$home" DBUS_SESSION_BUS_ADDRESS="$address" "$demo" --exit-normally) 2>&1 | indent || true
  sleep 0.3
  kill "$buspid" 2>/dev/null || true
  latest=$(ls -t "$home"/Library/Logs/Zelto/ZeltoCRDaemon-*.log | head -1)
  echo "   the daemon's journal of that run (${latest#"$home"/}):"
  indent <"$latest"
else
  echo "   skipped: dbus-daemon is not installed"
fi

step "Files the library left in $home"
describe() {
  case "$1" in
    */DiagnosticReports/*) echo "the report of the SIGTERM" ;;
    */CrDebugLogs/generatecrlogornot.txt) echo "the marker that switches debug logging on" ;;
    */CrDebugLogs/CRLog-*) echo "the library's debug log of one run" ;;
    */ZeltoCRDaemon-*.log) echo "the daemon's journal: its thirty arguments, notices, its end" ;;
    */data_*.txt) echo "custom data the host attached: $(tr '\n' ' ' <"$1")" ;;
    */pelumbraData_*.swlog) echo "the analytics session id handed over: $(cat "$1")" ;;
    */Preferences/*) echo "the shared preference list" ;;
    *) echo "" ;;
  esac
}
find "$home/Library" -type f | sort | while read -r file; do
  printf '   %-66s %s\n' "${file#"$home"/}" "$(describe "$file")"
done

first_log=$(ls "$home"/Library/Logs/Zelto/CrDebugLogs/CRLog-CRClient-"$pid".txt 2>/dev/null || true)
echo
echo "The full debug log of the first run: ${first_log:-none}"
exit 0
