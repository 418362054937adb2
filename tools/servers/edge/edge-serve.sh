#!/usr/bin/env bash
# Starts or stops an nginx CDN edge in front of a Vexa origin on 127.0.0.1.
#   edge-serve.sh start <origin host:port> <origin CA> <cert> <key> <port> <workdir>
#   edge-serve.sh stop <workdir>
# The origin is reached over HTTPS and its certificate verified against
# <origin CA> for the name localhost (ORIGIN_NAME to change). start writes
# <workdir>/nginx.conf, keeps the cache, temp files, pid file and logs
# (access.log with the cache status of every request) in <workdir>, and
# returns once nginx listens. NGINX names the binary (default /usr/sbin/nginx).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# absolute, fill_template, launch_nginx, stop_pidfile
source "$here/../common.sh"

usage() {
    echo "usage: $0 start <origin host:port> <origin CA> <cert> <key> <port> <workdir> | stop <workdir>" >&2
    exit 2
}


start() {
    [ $# -eq 6 ] || usage
    local origin=$1 ca cert key port=$5 workdir user=""
    ca=$(absolute "$2"); cert=$(absolute "$3"); key=$(absolute "$4")
    mkdir -p "$6"
    workdir=$(cd "$6" && pwd)
    [ "$(id -u)" -eq 0 ] && user="user root;"
    mkdir -p "$workdir/temp" "$workdir/cache"
    fill_template "$here/nginx-edge.conf.in" USER_DIRECTIVE="$user" PORT="$port" CERT="$cert" \
        KEY="$key" ORIGIN="$origin" ORIGIN_NAME="${ORIGIN_NAME:-localhost}" ORIGIN_CA="$ca" \
        CACHE_DIR="$workdir/cache" TEMP_DIR="$workdir/temp" PID_FILE="$workdir/nginx.pid" \
        ERROR_LOG="$workdir/error.log" ACCESS_LOG="$workdir/access.log" > "$workdir/nginx.conf"
    launch_nginx "$workdir" "edge nginx"
    echo "edge on https://127.0.0.1:$port/ in front of https://$origin/ (pid $(cat "$workdir/nginx.pid"))"
}

stop() {
    [ $# -eq 1 ] || usage
    stop_pidfile "$1/nginx.pid"
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; stop "$@" ;;
    *) usage ;;
esac
