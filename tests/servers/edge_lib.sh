# Helpers of the edge, load and upload tests (bash; source after lib.sh and
# call servers_init first).
#
#   start_origin SITE        nginx serving SITE with the rules vexa-publish wrote
#                            (SITE-server-rules/nginx.conf); sets ORIGIN_PORT,
#                            ORIGIN_LOG
#   start_edge ORIGIN_PORT [PORT]
#                            the edge of tools/servers/edge/ (EDGE_KIND nginx, the
#                            default, or varnish) in front of the origin, verifying
#                            its certificate against the dev CA; sets EDGE_DIR,
#                            EDGE_PORT, EDGE_URL, EDGE_LOG (one line per client
#                            request with "cache=<status>"; answers carry X-Cache)
#   origin_refetches         package paths the origin served more than once
#   edge_figures             origin requests, edge requests and hit ratio
#   wait_for URL LINE [-E]   polls URL until its body has that line (pattern)
#   edge_curl ARGS...        curl trusting the dev CA only (verification on)

start_origin() {
    start_server nginx-rules "$1" "$(free_port)" || return 1
    ORIGIN_PORT=$SERVER_PORT
    ORIGIN_LOG=$ACCESS_LOG
}

start_edge() {
    local script=$ROOT/tools/servers/edge/edge-serve.sh
    [ "${EDGE_KIND:-nginx}" = varnish ] && script=$ROOT/tools/servers/edge/varnish-edge-serve.sh
    EDGE_PORT=${2:-$(free_port)}
    EDGE_DIR=$(mktemp -d "$WORK/edge.XXXX")
    # Traversable: the Varnish edge's TLS workers run unprivileged.
    chmod 755 "$EDGE_DIR"
    on_exit "'$script' stop '$EDGE_DIR'"
    if ! "$script" start "127.0.0.1:$1" "$CA" "$CERT" "$KEY" "$EDGE_PORT" "$EDGE_DIR" >/dev/null; then
        fail "the ${EDGE_KIND:-nginx} edge did not start"
        return 1
    fi
    EDGE_URL=https://localhost:$EDGE_PORT/
    EDGE_LOG=$EDGE_DIR/access.log
}

edge_curl() { curl -sS --cacert "$CA" "$@"; }

# Package paths (under /pkg) that the origin served successfully more than
# once, with their counts; nothing when every file came from it at most once.
# A fetch whose client went away before a byte of it (a killed update: the
# edge logs a MISS that sent nothing) may leave the edge without a copy:
# nginx ends the upstream fetch of an HTTP/2 stream the client reset. Each
# such fetch allows the origin one more.
origin_refetches() {
    awk 'FNR == NR {
             if (match($0, /"GET \/pkg[^ ]* HTTP\/[0-9.]+" 200 0 cache=MISS /)) {
                 split(substr($0, RSTART, RLENGTH), f, " "); cut[f[2]]++ }
             next }
         match($0, /"GET \/pkg[^ ]* HTTP\/[0-9.]+" 2[0-9][0-9] /) {
             split(substr($0, RSTART, RLENGTH), f, " "); n[f[2]]++ }
         END { for (p in n) if (n[p] > 1 + cut[p]) print n[p], p }' \
        "$EDGE_LOG" "$ORIGIN_LOG" | sort -rn
}

# Prints the requests the origin got against the clients' requests at the
# edge, and the edge's hits among them.
edge_figures() {
    local origin edge hits
    origin=$(grep -c . "$ORIGIN_LOG" || true)
    edge=$(grep -c . "$EDGE_LOG" || true)
    hits=$(grep -ci ' cache=HIT ' "$EDGE_LOG" || true)
    awk -v o="$origin" -v e="$edge" -v h="$hits" 'BEGIN {
        printf "origin requests: %d; client requests at the edge: %d; edge hits: %d (ratio %.3f)\n",
            o, e, h, e ? h / e : 0 }'
}

# Polls URL until its body has the line LINE (or, given grep's -E, a line
# matching the pattern LINE); fails after 30 s (what the edge keeps for a few
# seconds has long expired by then).
wait_for() {
    local url=$1 line=$2 mode=${3:--xF} i
    for i in $(seq 1 300); do
        edge_curl "$url" | tr -d '\r' | grep -q "$mode" -- "$line" && return 0
        sleep 0.1
    done
    fail "$url still does not give '$line'"
    return 1
}
