#!/usr/bin/env bash
# Configures (once) and builds into ${VEXA_BUILD_DIR:-build}.
#   scripts/build.sh [--target NAME ...]    arguments go to `cmake --build`
# Extra configure options: VEXA_CMAKE_ARGS="-DVEXA_MAKER_NAME=..."
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VEXA_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${VEXA_BUILD_TYPE:-RelWithDebInfo} ${VEXA_CMAKE_ARGS:-}
fi
cmake --build "$build" -j "$(nproc)" "$@"
