#!/usr/bin/env bash
# Serves a folder over HTTPS on 127.0.0.1 with nginx and the Vexa template.
#   nginx-serve.sh start <root> <cert> <key> <port> <workdir>
#   nginx-serve.sh stop <workdir>
# start writes <workdir>/nginx.conf, keeps temp files, pid file and logs in
# <workdir>, and returns once nginx listens (nginx binds before it detaches).
# stop ends the nginx whose pid is in <workdir>/nginx.pid and waits for it.
# NGINX names the binary (default /usr/sbin/nginx).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# absolute, sed_escape, stop_pidfile
source "$here/../servers/common.sh"
nginx=${NGINX:-/usr/sbin/nginx}

usage() {
    echo "usage: $0 start <root> <cert> <key> <port> <workdir> | stop <workdir>" >&2
    exit 2
}


start() {
    [ $# -eq 5 ] || usage
    local root cert key port workdir user=""
    mkdir -p "$5"
    workdir=$(cd "$5" && pwd)
    root=$(cd "$1" && pwd)
    cert=$(absolute "$2")
    key=$(absolute "$3")
    port=$4
    [ "$(id -u)" -eq 0 ] && user="user root;"
    mkdir -p "$workdir/temp"
    sed -e "s|@USER_DIRECTIVE@|$(sed_escape "$user")|g" \
        -e "s|@PORT@|$(sed_escape "$port")|g" \
        -e "s|@ROOT@|$(sed_escape "$root")|g" \
        -e "s|@CERT@|$(sed_escape "$cert")|g" \
        -e "s|@KEY@|$(sed_escape "$key")|g" \
        -e "s|@TEMP_DIR@|$(sed_escape "$workdir/temp")|g" \
        -e "s|@PID_FILE@|$(sed_escape "$workdir/nginx.pid")|g" \
        -e "s|@ERROR_LOG@|$(sed_escape "$workdir/error.log")|g" \
        -e "s|@ACCESS_LOG@|$(sed_escape "$workdir/access.log")|g" \
        "$here/vexa-nginx.conf.in" > "$workdir/nginx.conf"
    if ! "$nginx" -p "$workdir/" -c "$workdir/nginx.conf" -e "$workdir/error.log"; then
        echo "nginx did not start; see $workdir/error.log" >&2
        tail -n 5 "$workdir/error.log" >&2 || true
        exit 1
    fi
    # The pid file appears when the detached master is running.
    for _ in $(seq 1 100); do
        [ -s "$workdir/nginx.pid" ] && break
        sleep 0.1
    done
    [ -s "$workdir/nginx.pid" ] || { echo "nginx wrote no pid file" >&2; exit 1; }
    echo "nginx serves $root on https://127.0.0.1:$port/ (pid $(cat "$workdir/nginx.pid"))"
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
