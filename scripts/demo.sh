#!/usr/bin/env bash
# Builds the framework and runs the demo host end to end in a home folder of its own
# (build/demo-home), with the project's own crash server (zcr-collector --data) on 127.0.0.1:
# the demo initialises crash reporting, watches SIGTERM, then is ended by SIGTERM sent from this
# script. Shows the steps, the report the library wrote, the crash as the server keeps it (its
# fields, its group, the crashed thread's frames) with the address of its page, and the files
# left; the full debug log stays in a file whose path is printed at the end.
#
# The demo runs from a copy of its application with a framework copy of its own, whose
# crashReportUploadURI points at the collector and whose preferenceServerURI points at a closed
# port on 127.0.0.1, so nothing leaves the machine. With a display the crash reporter's dialog
# asks before sending; without one the demo sets "always send" first, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }
set_plist_string() {  # <Info.plist> <key> <value>: replaces the key's string value
  python3 - "$@" <<'PY'
import plistlib, sys
path, key, value = sys.argv[1:4]
with open(path, 'rb') as f:
    info = plistlib.load(f)
info[key] = value
with open(path, 'wb') as f:
    plistlib.dump(info, f)
PY
}

step "1/7 Building the framework (build/ZeltoCrashReporter.framework) and the collector"
bash scripts/build.sh build >/dev/null
home="$PWD/build/demo-home"
collector="$PWD/build/collector/zcr-collector"
rm -rf "$home" && mkdir -p "$home/Library/Logs/Zelto/CrDebugLogs" "$home/work" "$home/apps"
: > "$home/Library/Logs/Zelto/CrDebugLogs/generatecrlogornot.txt"  # debug logging on
app="$home/apps/Zelto Demo.app"
cp -a "build/examples/Zelto Demo.app" "$app"
rm "$app/Contents/Frameworks/ZeltoCrashReporter.framework"
cp -a build/ZeltoCrashReporter.framework "$app/Contents/Frameworks/"
demo="$app/Contents/MacOS/Zelto Demo"
out="$home/demo-output.txt"

step "2/7 Starting the crash server on 127.0.0.1 (everything kept in ${home#"$PWD"/}/crash-server)"
"$collector" --data "$home/crash-server" --listen 127.0.0.1:0 --port-file "$home/collector.port" >"$home/collector-output.txt" 2>&1 &
collector_pid=$!
trap 'kill "$collector_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$home/collector.port" ] && break; sleep 0.05; done
port=$(cat "$home/collector.port")
info="$app/Contents/Frameworks/ZeltoCrashReporter.framework/Versions/A/Resources/Info.plist"
set_plist_string "$info" crashReportUploadURI "http://127.0.0.1:$port/submit"
set_plist_string "$info" preferenceServerURI "http://127.0.0.1:9"
echo "   $(head -1 "$home/collector-output.txt"); the demo's framework copy sends there (crashReportUploadURI)"
# The demo's executable still has its debug information: in the server's store, it names the
# demo's frames with file and line.
python3 - "http://127.0.0.1:$port/api/debug-files" "$demo" <<'PY'
import json, sys, urllib.request
with open(sys.argv[2], 'rb') as f:
    request = urllib.request.Request(sys.argv[1], data=f.read(), method='POST',
                                     headers={'Content-Type': 'application/octet-stream'})
with urllib.request.urlopen(request, timeout=30) as answer:
    stored = json.load(answer)
print(f"   the demo's debug information is in the server's store (build id {stored['buildId']})")
PY

args=()
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "   a display is there: the crash reporter's dialog will ask before anything is sent"
  wait_for_upload=600
else
  echo "   no display, so no dialog can ask: the demo sets \"always send\" first (SetCRReportSendPreference(1))"
  args=(--always-send)
  wait_for_upload=30
fi

step "3/7 Starting Zelto Demo.app with HOME=$home"
cd "$home/work"
HOME="$home" "$demo" "${args[@]}" >"$out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "ready" "$out" 2>/dev/null && break; sleep 0.1; done
indent <"$out"

step "4/7 Ending it with SIGTERM, as a logout or a process manager would"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
tail -n +"$(($(grep -n ready "$out" | cut -d: -f1) + 1))" "$out" | indent
if [ "$status" -gt 128 ]; then
  echo "   the demo ended by signal $((status - 128)) (SIG$(kill -l $((status - 128)))), as it would without the library"
else
  echo "   the demo exited with status $status"
fi

report=""
for _ in $(seq 100); do
  report=$(ls "$home"/Library/Logs/DiagnosticReports/*.crash "$home"/Library/Logs/DiagnosticReports/*.ips 2>/dev/null | head -1 || true)
  [ -n "$report" ] && break
  sleep 0.05
done
step "5/7 The report: ${report#"$home"/}"
[ -f "$report" ] && indent <"$report"

step "6/7 The crash at the server: stored, named and grouped"
python3 - "http://127.0.0.1:$port" "$home/Library/Logs/Zelto/Delivery" "$wait_for_upload" <<'PY'
import glob, json, os, sys, time, urllib.request
server, queue, wait = sys.argv[1], sys.argv[2], float(sys.argv[3])
def get(path):
    with urllib.request.urlopen(server + path, timeout=10) as answer:
        return json.load(answer)
crash = None
deadline = time.time() + wait
while crash is None and time.time() < deadline:
    for group in get('/api/groups'):
        for c in get(f"/api/crashes?group={group['id']}"):
            crash = get(f"/api/crashes/{c['id']}")
    if crash is None:
        time.sleep(0.2)
if crash is None:
    print(f"   nothing arrived within {wait:.0f} s (was the dialog answered \"Don't Send\"?)")
    for path in sorted(glob.glob(os.path.join(queue, '*.json'))):
        print('   queue entry state:', json.load(open(path))['state'])
    sys.exit(0)
print(f"   received by the {crash['protocol']} route as report {crash['reportId']}")
print("   fields:")
for key, value in crash['fields'].items():
    print(f"     {key:15} {value}")
for f in crash['files']:
    what = {'report': 'the report as sent: home folder as ~', 'minidump': 'the minidump',
            'images': 'the images\' whole build ids'}.get(f['kind'], 'an attachment')
    print(f"   file: {f['kind']:9} {f['name']} ({f['size']} bytes, {what})")
print(f"   group: {crash['signature']}")
print("   the crashed thread:")
for n, frame in enumerate(crash['frames']):
    where = f" ({frame['file']}:{frame['line']})" if frame['file'] else ''
    print(f"     {n:<3} {frame['image'] or '???':20} {frame['function'] or '???'}{where}")
for path in sorted(glob.glob(os.path.join(queue, '*.json'))):
    entry = json.load(open(path))
    print(f"   the queue entry {os.path.basename(path)}: state {entry['state']}, serverId {entry['serverId']}")
print(f"   the crash's page: {server}/crashes/{crash['id']} (all groups: {server}/)")
print(f"   the server ends with this script; to browse later: build/collector/zcr-collector"
      f" --data build/demo-home/crash-server, then http://127.0.0.1:8790/crashes/{crash['id']}")
PY

step "7/7 A second run that exits normally and posts the normal-exit notice: no report"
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
    */DiagnosticReports/*.images.json) echo "the report's image record: whole build ids and image sizes" ;;
    */DiagnosticReports/*.dmp) echo "the minidump of the SIGTERM, for minidump readers" ;;
    */DiagnosticReports/*) echo "the report of the SIGTERM" ;;
    */CrDebugLogs/generatecrlogornot.txt) echo "the marker that switches debug logging on" ;;
    */CrDebugLogs/CRLog-*) echo "the library's debug log of one run" ;;
    */ZeltoCRDaemon-*.log) echo "the daemon's journal: its thirty arguments, notices, the report it queued, its end" ;;
    */ZeltoCrashReporter.log) echo "the crash reporter's log: what it sent and what the server said" ;;
    */Delivery/.applications/*) echo "the application a daemon serves, for the crash reporter's scan" ;;
    */Delivery/.queued) echo "every report ever queued, so none is queued twice" ;;
    */Delivery/.send-*.lock) echo "the lock of one application's crash reporter while it sends" ;;
    */Delivery/.*) echo "the delivery queue's lock and rate bound" ;;
    */Delivery/*.json) echo "the delivery queue's entry for the report" ;;
    */data_*.txt) echo "custom data the host attached: $(tr '\n' ' ' <"$1")" ;;
    */pelumbraData_*.swlog) echo "the analytics session id handed over: $(cat "$1")" ;;
    */Preferences/*.lock) echo "the preference list's lock, shared by the library, daemon and crash reporter" ;;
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
