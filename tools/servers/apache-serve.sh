#!/usr/bin/env bash
# Serves a Vexa update tree over HTTPS on 127.0.0.1 with Debian's Apache 2.4
# (apache.conf.in: Debian's default modules, mod_ssl, mod_headers and the
# cache rules vexa-publish wrote).
#   apache-serve.sh start <root> <cert> <key> <port> <workdir> [<rules-dir>|none]
#   apache-serve.sh stop <workdir>
# start writes <workdir>/apache2.conf and keeps pid file, logs (access.log
# with Range, If-Match, If-Range and the answer's ETag) and run-time files in
# <workdir>; it returns once Apache accepts connections. As root the workers
# run as www-data: the tree must be readable by others.
# APACHE names the binary (default /usr/sbin/apache2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
apache=${APACHE:-/usr/sbin/apache2}

start() {
    start_arguments "$@"
    local user="" rules=""
    [ "$(id -u)" -eq 0 ] && user=$'User www-data\nGroup www-data'
    [ -n "$RULES_DIR" ] && rules="Include $RULES_DIR/apache.conf"
    # A multi-line replacement goes through awk, not sed.
    fill_template "$here/apache.conf.in" WORKDIR="$WORKDIR" PORT="$PORT" ROOT="$ROOT_DIR" \
        CERT="$CERT" KEY="$KEY" RULES="$rules" | USER_LINES=$user awk '$0 == "@USER@" { print ENVIRON["USER_LINES"]; next } { print }' \
        > "$WORKDIR/apache2.conf"
    rm -f "$WORKDIR/apache2.pid"
    if ! "$apache" -f "$WORKDIR/apache2.conf" -k start; then
        echo "apache did not start; see $WORKDIR/error.log" >&2
        tail -n 5 "$WORKDIR/error.log" >&2 2>/dev/null || true
        exit 1
    fi
    wait_serving "$WORKDIR/apache2.pid" "$WORKDIR/error.log" apache
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; [ $# -eq 1 ] || usage; stop_pidfile "$1/apache2.pid" ;;
    *) usage ;;
esac
