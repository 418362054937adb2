#!/usr/bin/env bash
# Serves a Vexa update tree over HTTPS on 127.0.0.1 with Python's http.server
# (python-https.py): the plainest static server, no entity tags, no ranges,
# no cache rules (the rules folder argument is accepted and ignored).
#   python-serve.sh start <root> <cert> <key> <port> <workdir> [<rules-dir>|none]
#   python-serve.sh stop <workdir>
# The server runs in the background with its pid in <workdir>/python.pid and
# its access log in <workdir>/access.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

start() {
    start_arguments "$@"
    rm -f "$WORKDIR/python.pid"
    nohup python3 "$here/python-https.py" "$ROOT_DIR" "$CERT" "$KEY" "$PORT" "$WORKDIR/access.log" \
        </dev/null >/dev/null 2>"$WORKDIR/error.log" &
    echo $! > "$WORKDIR/python.pid"
    wait_serving "$WORKDIR/python.pid" "$WORKDIR/error.log" python
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; [ $# -eq 1 ] || usage; stop_pidfile "$1/python.pid" ;;
    *) usage ;;
esac
