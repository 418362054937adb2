#!/usr/bin/env bash
# Serves a Vexa update tree over HTTPS on 127.0.0.1 with nginx and the cache
# rules vexa-publish wrote (nginx-rules.conf.in).
#   nginx-rules-serve.sh start <root> <cert> <key> <port> <workdir> [<rules-dir>|none]
#   nginx-rules-serve.sh stop <workdir>
# start writes <workdir>/nginx.conf, keeps temporary files, pid file and logs
# in <workdir>, and returns once nginx accepts connections.
# NGINX names the binary (default /usr/sbin/nginx).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
nginx=${NGINX:-/usr/sbin/nginx}

start() {
    start_arguments "$@"
    local user="" locations="location / { try_files \$uri =404; }"
    [ "$(id -u)" -eq 0 ] && user="user root;"
    [ -n "$RULES_DIR" ] && locations="include $RULES_DIR/nginx.conf;"
    mkdir -p "$WORKDIR/temp"
    sed -e "s|@USER_DIRECTIVE@|$(sed_escape "$user")|g" \
        -e "s|@PORT@|$(sed_escape "$PORT")|g" \
        -e "s|@ROOT@|$(sed_escape "$ROOT_DIR")|g" \
        -e "s|@CERT@|$(sed_escape "$CERT")|g" \
        -e "s|@KEY@|$(sed_escape "$KEY")|g" \
        -e "s|@TEMP_DIR@|$(sed_escape "$WORKDIR/temp")|g" \
        -e "s|@PID_FILE@|$(sed_escape "$WORKDIR/nginx.pid")|g" \
        -e "s|@ERROR_LOG@|$(sed_escape "$WORKDIR/error.log")|g" \
        -e "s|@ACCESS_LOG@|$(sed_escape "$WORKDIR/access.log")|g" \
        -e "s|@LOCATIONS@|$(sed_escape "$locations")|g" \
        "$here/nginx-rules.conf.in" > "$WORKDIR/nginx.conf"
    rm -f "$WORKDIR/nginx.pid"
    if ! "$nginx" -p "$WORKDIR/" -c "$WORKDIR/nginx.conf" -e "$WORKDIR/error.log"; then
        echo "nginx did not start; see $WORKDIR/error.log" >&2
        tail -n 5 "$WORKDIR/error.log" >&2 || true
        exit 1
    fi
    wait_serving "$WORKDIR/nginx.pid" "$WORKDIR/error.log" nginx
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; [ $# -eq 1 ] || usage; stop_pidfile "$1/nginx.pid" ;;
    *) usage ;;
esac
