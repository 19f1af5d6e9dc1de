#!/usr/bin/env bash
# Builds the framework and runs the demo host in a home folder of its own (build/demo-home), then
# shows what the library left there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
home="$PWD/build/demo-home"
rm -rf "$home" && mkdir -p "$home/Library/Logs/Zelto/CrDebugLogs"
: > "$home/Library/Logs/Zelto/CrDebugLogs/generatecrlogornot.txt"
HOME="$home" "build/examples/Zelto Demo.app/Contents/MacOS/Zelto Demo"
echo
echo "Files the library left in $home:"
find "$home" -type f | sed "s|^$home/|  |" | sort
for log in "$home"/Library/Logs/Zelto/CrDebugLogs/CRLog-*.txt; do
  [ -f "$log" ] && { echo; echo "== ${log#$home/}"; cat "$log"; }
done
exit 0
