#!/usr/bin/env bash
# Serves a folder over HTTPS on 127.0.0.1 with nginx and the Vexa template.
#   nginx-serve.sh start <root> <cert> <key> <port> <workdir>
#   nginx-serve.sh stop <workdir>
# start writes <workdir>/nginx.conf, keeps temp files, pid file and logs in
# <workdir>, and returns once nginx listens (nginx binds before it detaches).
# stop ends the nginx whose pid is in <workdir>/nginx.pid and waits for it.
# NGINX names the binary (default /usr/sbin/nginx); NGINX_HTTP1_ONLY=1 serves
# HTTP/1.1 only (the template offers HTTP/2 by ALPN).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# absolute, fill_template, launch_nginx, stop_pidfile
source "$here/../servers/common.sh"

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
    fill_template "$here/vexa-nginx.conf.in" USER_DIRECTIVE="$user" PORT="$port" ROOT="$root" \
        CERT="$cert" KEY="$key" TEMP_DIR="$workdir/temp" PID_FILE="$workdir/nginx.pid" \
        ERROR_LOG="$workdir/error.log" ACCESS_LOG="$workdir/access.log" > "$workdir/nginx.conf"
    if [ "${NGINX_HTTP1_ONLY:-0}" = 1 ]; then
        sed -i 's/ ssl http2;/ ssl;/' "$workdir/nginx.conf"
    fi
    launch_nginx "$workdir" nginx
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
