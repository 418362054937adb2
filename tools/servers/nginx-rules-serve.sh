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

start() {
    start_arguments "$@"
    local user="" locations="location / { try_files \$uri =404; }"
    [ "$(id -u)" -eq 0 ] && user="user root;"
    [ -n "$RULES_DIR" ] && locations="include $RULES_DIR/nginx.conf;"
    mkdir -p "$WORKDIR/temp"
    fill_template "$here/nginx-rules.conf.in" USER_DIRECTIVE="$user" PORT="$PORT" ROOT="$ROOT_DIR" \
        CERT="$CERT" KEY="$KEY" TEMP_DIR="$WORKDIR/temp" PID_FILE="$WORKDIR/nginx.pid" \
        ERROR_LOG="$WORKDIR/error.log" ACCESS_LOG="$WORKDIR/access.log" LOCATIONS="$locations" \
        > "$WORKDIR/nginx.conf"
    launch_nginx "$WORKDIR" nginx
    wait_serving "$WORKDIR/nginx.pid" "$WORKDIR/error.log" nginx
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; [ $# -eq 1 ] || usage; stop_pidfile "$1/nginx.pid" ;;
    *) usage ;;
esac
