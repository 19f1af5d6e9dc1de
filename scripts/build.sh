#!/usr/bin/env bash
# Configures and builds one build folder: build.sh <folder> [cmake options...]; with
# $ZCR_BUILD_TARGETS set, only those targets (and what they depend on).
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$1; shift
bash scripts/setup.sh
cmake -S . -B "$folder" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$folder" ${ZCR_BUILD_TARGETS:+--target $ZCR_BUILD_TARGETS}
