#!/usr/bin/env bash
# Installs the framework from a build folder into a fresh prefix (or, with --packages, unpacks the
# runtime and -dev Debian packages of that folder into a fresh tree, as installing them would),
# builds the consumer application against it twice (find_package, then pkg-config), and checks
# that each build, started in a fresh home folder and ended by SIGTERM, ends by that signal and
# leaves one complete report.
#   run.sh <build folder>
#   run.sh --packages <folder of the .deb files>
set -euo pipefail
cd "$(dirname "$0")/../.."
packages=
if [ "${1:-}" = "--packages" ]; then packages=$(realpath "$2"); else build=$(realpath "${1:-build}"); fi
work=$(mktemp -d)
trap '[ -n "${ZCR_KEEP:-}" ] || rm -rf "$work"' EXIT

fail() { echo "consumer: $*" >&2; exit 1; }

# Starts <App.app>'s program in a home of its own, ends it with SIGTERM, checks what it leaves.
check() {
  local app=$1 name=$2
  local home="$work/home-$name"
  mkdir -p "$home/work"
  local out="$home/output.txt"
  (cd "$home/work" && HOME="$home" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
     exec "$app/Contents/MacOS/Consumer" >"$out" 2>&1) &
  local pid=$!
  for _ in $(seq 200); do grep -q ready "$out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$out" || { kill -KILL "$pid" 2>/dev/null; cat "$out"; fail "$name: the host did not start"; }
  kill -TERM "$pid"
  local status=0
  timeout 20 tail --pid="$pid" -f /dev/null || { kill -KILL "$pid"; fail "$name: the host did not end"; }
  wait "$pid" || status=$?
  [ "$status" -eq 143 ] || fail "$name: ended with status $status, not by SIGTERM"
  # The report, with its image record and minidump beside it under the same stem.
  local reports=()
  for f in "$home"/Library/Logs/DiagnosticReports/Consumer_*; do
    case "$f" in *.crash | *.ips) reports+=("$f") ;; esac
  done
  [ ${#reports[@]} -eq 1 ] && [ -f "${reports[0]}" ] || fail "$name: expected one report, found: ${reports[*]}"
  local report=${reports[0]}
  [ -s "${report%.*}.images.json" ] || fail "$name: no image record beside the report"
  [ -s "${report%.*}.dmp" ] || fail "$name: no minidump beside the report"
  grep -q '^Exception Type:      EXC_CRASH (SIGTERM)$' "$report" || fail "$name: no exception type line"
  grep -q '^Thread 0 Crashed:' "$report" || fail "$name: no crashed thread section"
  grep -q '^Binary Images:$' "$report" || fail "$name: no image list"
  grep -q " com.zelto.ZeltoCrashReporter .* $app/.*Frameworks/ZeltoCrashReporter.framework/Versions/A/ZeltoCrashReporter\$" "$report" ||
    fail "$name: the embedded framework is not in the image list"
  [ "$(tail -c 1 "$report" | od -An -c | tr -d ' ')" = '\n' ] || fail "$name: the report is cut short"
  pkill -KILL -f "$home" 2>/dev/null || true  # the daemon the host started
  echo "consumer: $name: ended by SIGTERM with a complete report"
}

if [ -n "$packages" ]; then
  for deb in "$packages"/zeltocrashreporter_*.deb "$packages"/zeltocrashreporter-dev_*.deb; do
    [ -f "$deb" ] || fail "no package $deb"
    dpkg-deb -x "$deb" "$work/tree"
  done
  ln -s tree/usr "$work/prefix"
else
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
fi

cmake -S tests/consumer -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
check "$work/with-cmake/Consumer.app" find_package

export PKG_CONFIG_PATH="$work/prefix/share/pkgconfig"
app="$work/with-pkg-config/Consumer.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Frameworks"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror tests/consumer/main.c -o "$app/Contents/MacOS/Consumer" \
  $(pkg-config --cflags --libs zeltocrashreporter) \
  "-Wl,-rpath,$(pkg-config --variable=embedded_rpath zeltocrashreporter)"
cp -a "$(pkg-config --variable=framework zeltocrashreporter)" "$app/Contents/Frameworks/"
cp tests/consumer/Info.plist "$app/Contents/"
check "$app" pkg-config
