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
# absolute, sed_escape, stop_pidfile
source "$here/../common.sh"
nginx=${NGINX:-/usr/sbin/nginx}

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
    sed -e "s|@USER_DIRECTIVE@|$(sed_escape "$user")|g" \
        -e "s|@PORT@|$(sed_escape "$port")|g" \
        -e "s|@CERT@|$(sed_escape "$cert")|g" \
        -e "s|@KEY@|$(sed_escape "$key")|g" \
        -e "s|@ORIGIN@|$(sed_escape "$origin")|g" \
        -e "s|@ORIGIN_NAME@|$(sed_escape "${ORIGIN_NAME:-localhost}")|g" \
        -e "s|@ORIGIN_CA@|$(sed_escape "$ca")|g" \
        -e "s|@CACHE_DIR@|$(sed_escape "$workdir/cache")|g" \
        -e "s|@TEMP_DIR@|$(sed_escape "$workdir/temp")|g" \
        -e "s|@PID_FILE@|$(sed_escape "$workdir/nginx.pid")|g" \
        -e "s|@ERROR_LOG@|$(sed_escape "$workdir/error.log")|g" \
        -e "s|@ACCESS_LOG@|$(sed_escape "$workdir/access.log")|g" \
        "$here/nginx-edge.conf.in" > "$workdir/nginx.conf"
    if ! "$nginx" -p "$workdir/" -c "$workdir/nginx.conf" -e "$workdir/error.log"; then
        echo "edge nginx did not start; see $workdir/error.log" >&2
        tail -n 5 "$workdir/error.log" >&2 || true
        exit 1
    fi
    for _ in $(seq 1 100); do
        [ -s "$workdir/nginx.pid" ] && break
        sleep 0.1
    done
    [ -s "$workdir/nginx.pid" ] || { echo "edge nginx wrote no pid file" >&2; exit 1; }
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
