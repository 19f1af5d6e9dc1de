#!/usr/bin/env bash
# Configures and builds one build folder: build.sh <folder> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$1; shift
bash scripts/setup.sh
cmake -S . -B "$folder" -G Ninja "$@" >/dev/null
cmake --build "$folder"
