#!/usr/bin/env bash
# A staged rollout over a fleet of installation identities, in-process,
# through the real bucket and schedule rules (bench/fleet/fleet_bench.cpp).
#   bench/fleet/run.sh [installations] [schedule]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh --target fleet_bench >/dev/null
build=$(realpath "${VEXA_BUILD_DIR:-build}")
"$build/bench/fleet/fleet_bench" "$@"
