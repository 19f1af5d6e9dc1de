#!/usr/bin/env bash
# Installs the Debian packages the build, the demo, the tests and the fuzz targets need, only
# when one is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev uuid-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libiberty-dev libc6-dbg libdw-dev
  dbus-daemon elfutils binutils python3 procps
  clang libclang-rt-dev llvm lld
  libgtk-3-dev libx11-dev libcpp-httplib-dev zlib1g-dev xvfb xdotool xauth x11-apps imagemagick
  libglib2.0-dev
  debuginfod libdebuginfod-dev lldb-14
  libsqlite3-dev libssl-dev chromium
  bubblewrap
  gettext librsvg2-common openbox fonts-ipafont-gothic
  lintian
)
# The symbolication tool's test runs the report layout's public parser (an npm package) in
# Node.js; a Node.js from elsewhere that brings npm is as good.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
