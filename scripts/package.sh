#!/usr/bin/env bash
# Builds the Debian packages into <build folder>/packages/ (default: build/packages/):
#   zeltocrashreporter_<version>_amd64.deb         the framework bundle, zcr-symbolicate in /usr/bin
#   zeltocrashreporter-dev_<version>_all.deb       headers, the CMake package, the pkg-config file
#   zeltocrashreporter-dbgsym_<version>_amd64.deb  the debug files under /usr/lib/debug/.build-id/
# with their dependencies from dpkg-shlibdeps, then checks them: lintian reports no error, and the
# consumer project builds against the runtime and -dev packages unpacked into a fresh tree.
#   package.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-build}
bash scripts/build.sh "$folder"
out="$folder/packages"
rm -rf "$out"
(cd "$folder" && cpack -G DEB -B "$PWD/packages" >/dev/null)
ls "$out"/*.deb

# Errors fail the script; warnings are shown.
lintian --fail-on error "$out"/*.deb

# Every ELF file of the runtime package with a build id has its debug file in the -dbgsym one.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$out"/zeltocrashreporter_*_amd64.deb "$tree/runtime"
dpkg-deb -x "$out"/zeltocrashreporter-dbgsym_*_amd64.deb "$tree/dbgsym"
while IFS= read -r -d '' file; do
  id=$(readelf -n "$file" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p' || true)
  [ -n "$id" ] || continue
  debug="$tree/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -s "$debug" ] || { echo "package: no debug file for ${file#"$tree/runtime"}" >&2; exit 1; }
done < <(find "$tree/runtime" -type f -print0)
echo "package: every ELF file of the runtime package has its debug file"

timeout 600 bash tests/consumer/run.sh --packages "$out"
