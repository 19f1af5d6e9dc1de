#!/usr/bin/env bash
# Writes cmake/StartupOrder.txt: the functions of the shared object that a host runs from its
# load to the end of ZeltoCrashReporterEnableSignalHandling, which the link places together at
# the start of the code, so a host maps a few pages of the library's code instead of most of it.
#   scripts/startup-order.sh <build folder>
# Runs the build's bench/cost_host (ZCR_BUILD_TESTS, ZCR_BUILD_BENCH) under gdb with a temporary
# breakpoint on every function of the library (scripts/startup-order.py), so it needs gdb
# (apt-get install gdb); the functions are listed in the order they first run. A name the file
# lists and the code no longer has is skipped by the link: a stale file costs pages, not a build.
set -euo pipefail
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
command -v gdb >/dev/null || { echo "startup-order: needs gdb" >&2; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# The host in an application bundle with the framework beside it, as BenchApp lays it out; the
# preference server is a closed loopback port.
contents="$root/Bench.app/Contents"
mkdir -p "$root/home" "$root/work" "$contents/MacOS" "$contents/Frameworks"
cp "$build/testhosts/cost_host" "$contents/MacOS/"
cp -a "$build/ZeltoCrashReporter.framework" "$contents/Frameworks/"
cat >"$contents/Info.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
<key>CFBundleExecutable</key><string>cost_host</string>
<key>CFBundleName</key><string>Bench</string>
<key>CFBundleShortVersionString</key><string>1.0</string>
<key>CFBundleVersion</key><string>1.0.0</string>
</dict>
</plist>
EOF
info="$contents/Frameworks/ZeltoCrashReporter.framework/Versions/A/Resources/Info.plist"
sed -i '/<key>preferenceServerURI<\/key>/{n;s|<string>[^<]*</string>|<string>http://127.0.0.1:9</string>|}' "$info"

tracer="$PWD/scripts/startup-order.py"
library="$contents/Frameworks/ZeltoCrashReporter.framework/Versions/A/ZeltoCrashReporter"
(cd "$root/work" && env -i HOME="$root/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus" \
   PATH=/usr/bin:/bin ZCR_LIBRARY="$library" ZCR_ORDER="$root/order" \
   gdb -q -batch -x "$tracer" --args "$contents/MacOS/cost_host" init:0 enable sleep:3000 \
   >"$root/gdb.log" 2>&1) || true
[ -s "$root/order" ] || { cat "$root/gdb.log" >&2; exit 1; }
cp "$root/order" cmake/StartupOrder.txt
echo "startup-order: $(wc -l <cmake/StartupOrder.txt) functions in cmake/StartupOrder.txt"
