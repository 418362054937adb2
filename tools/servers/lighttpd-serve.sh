#!/usr/bin/env bash
# Serves a Vexa update tree over HTTPS on 127.0.0.1 with lighttpd as Debian
# configures it: /etc/lighttpd/lighttpd.conf with port, document root, pid
# file, logs and upload folder moved into <workdir> and no IPv6 listener,
# plus TLS, an access log and the cache rules vexa-publish wrote
# (lighttpd-tls.conf.in).
#   lighttpd-serve.sh start <root> <cert> <key> <port> <workdir> [<rules-dir>|none]
#   lighttpd-serve.sh stop <workdir>
#   lighttpd-serve.sh flush <workdir>   writes out the buffered access log
# Without the rules Debian's defaults refuse the version answer
# (update_info.php) with 403: they never serve .php files as they are.
# As root the server drops to www-data (Debian's setting): the tree must be
# readable by others. LIGHTTPD names the binary (default /usr/sbin/lighttpd),
# LIGHTTPD_DEBIAN_CONF the configuration taken as the base.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
lighttpd=${LIGHTTPD:-/usr/sbin/lighttpd}
debian_conf=${LIGHTTPD_DEBIAN_CONF:-/etc/lighttpd/lighttpd.conf}

start() {
    start_arguments "$@"
    local rules="" conf="$WORKDIR/lighttpd.conf"
    [ -n "$RULES_DIR" ] && rules="include \"$RULES_DIR/lighttpd.conf\""
    mkdir -p "$WORKDIR/uploads"
    # Each changed setting must be found, or the base is not what this expects.
    local setting
    for setting in server.document-root server.upload-dirs server.errorlog server.pid-file \
        server.port server.username server.groupname 'include_shell "/usr/share/lighttpd/use-ipv6.pl'; do
        grep -q "^$setting" "$debian_conf" || { echo "$debian_conf: no $setting line" >&2; exit 1; }
    done
    local user_lines=""
    [ "$(id -u)" -eq 0 ] || user_lines="#"
    {
        echo "# $debian_conf as Debian ships it, changed by lighttpd-serve.sh"
        sed -e "s|^server.document-root .*|server.document-root = \"$(sed_escape "$ROOT_DIR")\"|" \
            -e "s|^server.upload-dirs .*|server.upload-dirs = ( \"$(sed_escape "$WORKDIR/uploads")\" )|" \
            -e "s|^server.errorlog .*|server.errorlog = \"$(sed_escape "$WORKDIR/error.log")\"|" \
            -e "s|^server.pid-file .*|server.pid-file = \"$(sed_escape "$WORKDIR/lighttpd.pid")\"|" \
            -e "s|^server.port .*|server.port = $PORT\nserver.bind = \"127.0.0.1\"|" \
            -e "s|^server.username|$user_lines&|" -e "s|^server.groupname|$user_lines&|" \
            -e 's|^include_shell "/usr/share/lighttpd/use-ipv6.pl|#&|' \
            "$debian_conf"
        echo
        fill_template "$here/lighttpd-tls.conf.in" WORKDIR="$WORKDIR" CERT="$CERT" KEY="$KEY" \
            RULES="$rules"
    } > "$conf"
    rm -f "$WORKDIR/lighttpd.pid"
    # The logs are opened after the switch to www-data.
    : > "$WORKDIR/error.log"
    : > "$WORKDIR/access.log"
    [ -n "$user_lines" ] || chown www-data:www-data "$WORKDIR/error.log" "$WORKDIR/access.log"
    if ! "$lighttpd" -f "$conf" 2>"$WORKDIR/start.log"; then
        echo "lighttpd did not start:" >&2
        cat "$WORKDIR/start.log" >&2
        tail -n 5 "$WORKDIR/error.log" >&2 2>/dev/null || true
        exit 1
    fi
    wait_serving "$WORKDIR/lighttpd.pid" "$WORKDIR/error.log" lighttpd
}

# lighttpd buffers its access log; SIGHUP writes it out and reopens the logs,
# and "logfiles cycled" in the error log says it is done.
flush() {
    local before
    before=$(grep -c 'logfiles cycled' "$1/error.log" || true)
    kill -HUP "$(cat "$1/lighttpd.pid")" || exit 1
    for _ in $(seq 1 100); do
        [ "$(grep -c 'logfiles cycled' "$1/error.log" || true)" -gt "$before" ] && return 0
        sleep 0.05
    done
    echo "lighttpd did not write out its logs" >&2
    exit 1
}

case "${1:-}" in
    start) shift; start "$@" ;;
    stop) shift; [ $# -eq 1 ] || usage; stop_pidfile "$1/lighttpd.pid" ;;
    flush) shift; [ $# -eq 1 ] || usage; flush "$1" ;;
    *) usage ;;
esac
