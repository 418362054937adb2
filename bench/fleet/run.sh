#!/usr/bin/env bash
# A staged rollout over a fleet of installation identities, in-process,
# through the real bucket and schedule rules (bench/fleet/fleet_bench.cpp).
#   bench/fleet/run.sh [installations] [schedule]
# With --real, real installations through a real edge instead
# (bench/fleet/real_fleet.sh):
#   bench/fleet/run.sh --real [installations]
set -euo pipefail
if [ "${1:-}" = --real ]; then
    shift
    exec bash "$(dirname "$0")/real_fleet.sh" "$@"
fi
cd "$(dirname "$0")/../.."
scripts/build.sh --target fleet_bench >/dev/null
build=$(realpath "${VEXA_BUILD_DIR:-build}")
"$build/bench/fleet/fleet_bench" "$@"
