# Shared by the start/stop scripts of tools/servers/ (sourced):
#   <server>-serve.sh start <root> <cert> <key> <port> <workdir> [<rules-dir>|none]
#   <server>-serve.sh stop <workdir>
# The rules folder is what vexa-publish wrote beside the tree (default
# <root>-server-rules); "none" serves the tree without them.

usage() {
    echo "usage: $0 start <root> <cert> <key> <port> <workdir> [<rules-dir>|none] | stop <workdir>" >&2
    exit 2
}

absolute() { (cd "$(dirname "$1")" && printf '%s/%s' "$(pwd)" "$(basename "$1")"); }

# Escapes text for the replacement side of a sed s||| command.
sed_escape() { printf '%s' "$1" | sed -e 's/[\\|&]/\\&/g'; }

# Prints a template with each @NAME@ replaced by its value:
#   fill_template <template> NAME=value...
fill_template() {
    local template=$1 pair
    shift
    local expressions=()
    for pair in "$@"; do
        expressions+=(-e "s|@${pair%%=*}@|$(sed_escape "${pair#*=}")|g")
    done
    sed "${expressions[@]}" "$template"
}

# Starts nginx with <workdir>/nginx.conf (it detaches once it listens) and
# waits for its pid file, which appears when the detached master runs;
# exits with the error log's end when it does not start. NGINX names the
# binary (default /usr/sbin/nginx).
launch_nginx() {
    local workdir=$1 name=$2
    rm -f "$workdir/nginx.pid"
    if ! "${NGINX:-/usr/sbin/nginx}" -p "$workdir/" -c "$workdir/nginx.conf" -e "$workdir/error.log"; then
        echo "$name did not start; see $workdir/error.log" >&2
        tail -n 5 "$workdir/error.log" >&2 || true
        exit 1
    fi
    for _ in $(seq 1 100); do
        [ -s "$workdir/nginx.pid" ] && return 0
        sleep 0.1
    done
    echo "$name wrote no pid file" >&2
    exit 1
}

# Sets ROOT_DIR CERT KEY PORT WORKDIR RULES_DIR (empty for none) from the
# start arguments; refuses blanks in paths (the configurations do not quote
# every path).
start_arguments() {
    [ $# -eq 5 ] || [ $# -eq 6 ] || usage
    mkdir -p "$5"
    WORKDIR=$(cd "$5" && pwd)
    ROOT_DIR=$(cd "$1" && pwd)
    CERT=$(absolute "$2")
    KEY=$(absolute "$3")
    PORT=$4
    RULES_DIR=${6:-$ROOT_DIR-server-rules}
    if [ "$RULES_DIR" = none ]; then
        RULES_DIR=""
    else
        RULES_DIR=$(cd "$RULES_DIR" && pwd) || { echo "no rules folder $RULES_DIR" >&2; exit 1; }
    fi
    case "$WORKDIR$ROOT_DIR$CERT$KEY$RULES_DIR" in
        *[[:space:]]*) echo "paths with blanks are not supported" >&2; exit 1 ;;
    esac
}

# Waits until something accepts connections on 127.0.0.1:PORT and the pid
# file names a live process; prints the log's end when it never happens.
wait_serving() {
    local pidfile=$1 log=$2 name=$3
    for _ in $(seq 1 100); do
        if [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null &&
            (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
            echo "$name serves $ROOT_DIR on https://127.0.0.1:$PORT/ (pid $(cat "$pidfile"))"
            return 0
        fi
        sleep 0.1
    done
    echo "$name did not start; see $log" >&2
    tail -n 5 "$log" >&2 2>/dev/null || true
    exit 1
}

# Ends the process named in the pid file with SIGTERM (SIGKILL after 10 s)
# and waits for it.
stop_pidfile() {
    local pidfile=$1 pid
    [ -s "$pidfile" ] || { echo "no pid file $pidfile" >&2; exit 1; }
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}
