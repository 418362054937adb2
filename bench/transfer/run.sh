#!/usr/bin/env bash
# Transfer throughput against reference clients, over HTTPS from nginx on
# 127.0.0.1 with a throwaway CA (verification on for every client):
#   1. one large file: downloadFile against `curl -o`      (target >= 0.90)
#   2. small files through ResumableDownload on one handle against a raw
#      libcurl loop making the same HEAD, HEAD, GET requests (target >= 0.95)
#   bench/transfer/run.sh [--size MiB] [--files N] [--rounds R] [--dir FOLDER]
# Defaults: 1024 MiB, 1000 files of 4 KiB, 5 rounds, $TMPDIR or /tmp (needs
# about three times the file size free while it runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v curl >/dev/null || { echo "curl is needed for the comparison" >&2; exit 1; }
[ -x /usr/sbin/nginx ] || { echo "nginx is needed (package nginx-light)" >&2; exit 1; }
scripts/build.sh --target transfer_bench transfer_fetch >/dev/null
exec "${VEXA_BUILD_DIR:-build}/bench/transfer/transfer_bench" "$@"
