#!/usr/bin/env bash
# Builds the project and runs the whole test suite, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs the Debian packages it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
# An application project takes the installed package (find_package, then pkg-config).
timeout 600 bash tests/consumer/run.sh build

bash scripts/build.sh build-sanitize -DZCR_SANITIZE=ON -DZCR_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 300
