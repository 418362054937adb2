#!/usr/bin/env bash
# The client's release check (signature, statement, version rules) on a
# signed file list of N lines, against `minisign -V` verifying the same
# list: both as whole processes, best of five, and the check alone in-process.
#   bench/release/run.sh [lines]      (default 5000; 100000 for a huge package)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
lines=${1:-5000}
scripts/build.sh --target release_bench >/dev/null
bin=$(realpath "${VEXA_BUILD_DIR:-build}/bench/release/release_bench")
command -v minisign >/dev/null || { echo "minisign missing (scripts/install-deps.sh)"; exit 1; }
work=$(mktemp -d /tmp/vexa-release-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bin" make "$work" "$lines"
echo "file list: $lines lines, $(stat -c %s "$work/file.lst") bytes"

ours=$(best 5 "$bin" check "$work")
ref=$(best 5 minisign -V -q -p "$work/release.pub" -m "$work/file.lst")
printf 'vexa check (process): %.4f s   minisign -V: %.4f s   ratio %.2f\n' "$ours" "$ref" \
  "$(echo "$ours / $ref" | bc -l)"
"$bin" check "$work" 200
