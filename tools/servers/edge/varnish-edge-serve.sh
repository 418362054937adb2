#!/usr/bin/env bash
# Starts or stops a Varnish CDN edge in front of a Vexa origin on 127.0.0.1:
# hitch (TLS for the clients) -> varnishd (the cache) -> nginx (TLS to the
# origin, its certificate verified), joined by Unix sockets in <workdir>.
#   varnish-edge-serve.sh start <origin host:port> <origin CA> <cert> <key> <port> <workdir>
#   varnish-edge-serve.sh stop <workdir>
# Same arguments as edge-serve.sh; <workdir>/access.log (varnishncsa) has one
# line per client request in the nginx edge's format, "cache=hit|miss|pass".
# The hitch certificate file (key and certificate together, mode 0600) is made
# in <workdir> at start and removed at stop.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# absolute, fill_template, stop_pidfile
source "$here/../common.sh"
nginx=${NGINX:-/usr/sbin/nginx}

usage() {
    echo "usage: $0 start <origin host:port> <origin CA> <cert> <key> <port> <workdir> | stop <workdir>" >&2
    exit 2
}


# Waits until FILE exists and is not empty (a pid file, a socket).
await() {
    for _ in $(seq 1 100); do
        [ -s "$1" ] || [ -S "$1" ] && return 0
        sleep 0.1
    done
    echo "varnish edge: $1 never appeared" >&2
    return 1
}

start() {
    [ $# -eq 6 ] || usage
    local origin=$1 ca cert key port=$5 w user=""
    ca=$(absolute "$2"); cert=$(absolute "$3"); key=$(absolute "$4")
    mkdir -p "$6"
    w=$(cd "$6" && pwd)
    [ "$(id -u)" -eq 0 ] && user="user root;"
    mkdir -p "$w/temp" "$w/varnish"
    fill_template "$here/tls-to-origin.conf.in" USER_DIRECTIVE="$user" ORIGIN="$origin" \
        ORIGIN_NAME="${ORIGIN_NAME:-localhost}" ORIGIN_CA="$ca" TLS_SOCKET="$w/tls.sock" \
        TEMP_DIR="$w/temp" PID_FILE="$w/nginx.pid" ERROR_LOG="$w/nginx-error.log" \
        > "$w/tls-to-origin.conf"
    fill_template "$here/varnish-edge.vcl.in" TLS_SOCKET="$w/tls.sock" > "$w/edge.vcl"
    (umask 077 && cat "$key" "$cert" > "$w/hitch.pem")

    "$nginx" -p "$w/" -c "$w/tls-to-origin.conf" -e "$w/nginx-error.log" && await "$w/nginx.pid" ||
        { tail -n 5 "$w/nginx-error.log" >&2; exit 1; }
    # No jail: the work folder may be private to the user running this.
    # HTTP/2 from hitch's ALPN (the PROXY header tells varnish what was chosen).
    varnishd -j none -n "$w/varnish" -a "$w/varnish.sock,PROXY,mode=0666" -f "$w/edge.vcl" \
        -s malloc,256m -t 0 -p default_grace=0 -p feature=+http2 -P "$w/varnishd.pid" \
        2>"$w/varnishd.log" &&
        await "$w/varnishd.pid" && await "$w/varnish.sock" ||
        { cat "$w/varnishd.log" >&2; exit 1; }
    varnishncsa -n "$w/varnish" -D -P "$w/varnishncsa.pid" -a -w "$w/access.log" \
        -F '%h %t "%m %U%q %H" %s %b cache=%{Varnish:hitmiss}x range=%{Range}i if_match=%{If-Match}i etag=%{ETag}o cc="%{Cache-Control}o"' &&
        await "$w/varnishncsa.pid" || exit 1
    # hitch refuses to run its workers as root: they become an unprivileged
    # user after the certificate is read (hence the socket's mode above).
    local as=()
    [ "$(id -u)" -eq 0 ] && as=(--user="$(id -u _hitch >/dev/null 2>&1 && echo _hitch || echo nobody)")
    hitch --daemon "${as[@]}" --pidfile="$w/hitch.pid" --frontend="[127.0.0.1]:$port" \
        --backend="$w/varnish.sock" --write-proxy-v2=on --tls-protos="TLSv1.2 TLSv1.3" \
        --alpn-protos="h2,http/1.1" \
        --log-filename="$w/hitch.log" "$w/hitch.pem" && await "$w/hitch.pid" ||
        { cat "$w/hitch.log" >&2 2>/dev/null; exit 1; }
    echo "varnish edge on https://127.0.0.1:$port/ in front of https://$origin/"
}

stop() {
    [ $# -eq 1 ] || usage
    local w=$1 part
    for part in hitch varnishncsa varnishd nginx; do
        [ ! -s "$w/$part.pid" ] || stop_pidfile "$w/$part.pid"
    done
    rm -f "$w/hitch.pem"
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; stop "$@" ;;
    *) usage ;;
esac
