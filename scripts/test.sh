#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest.
# Tests start their own servers (nginx, the scriptable HTTPS server) on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${VEXA_BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
