# Shared shell library of the origin-server tests (bash; source it, then call
# servers_init). Real servers on 127.0.0.1, the real vexa program, real files.
#
#   servers_init             BUILD, WORK (fresh, removed at exit with every server
#                            started through this file), CA, CERT, KEY (a server
#                            certificate for 127.0.0.1/localhost from $BUILD/dev-ca),
#                            THUMBPRINT, and the client environment of scripts/demo.sh
#                            (HOME and XDG folders in WORK, VEXA_UI=console, the
#                            development CA in the program's trust store)
#   free_port                prints a free TCP port on 127.0.0.1
#   make_release N DIR       release N of the test package (see below) into DIR
#   publish N SITE BASE_URL [vexa-publish args]
#                            make_release + vexa-publish signed with the dev key,
#                            package folder pkgN (rules in SITE-server-rules/),
#                            gzip level 1 unless the arguments say otherwise
#   install_client BASE_URL DIR
#                            console install of what the site offers into DIR/VEXA/;
#                            prints that folder; returns the program's status
#   update_client DIR        runs the installed KX.exe on the console; its status
#   kill_midway DIR          starts the update and SIGKILLs it once the large
#                            file's transfer is under way (fails if it never was)
#   expect_release N DIR     fails (and says what differs) unless the installation
#                            holds release N byte for byte
#   fail MSG / pass MSG      report lines; servers_done exits non-zero after a fail
#
# DIR of the client functions is the folder given to install_client (or its
# VEXA/ folder). Each run keeps its console output and log files in
# DIR/logs/<kind>.<n>/; client_output DIR prints the last run's console file.
# The check URL an installation was made with is kept in DIR/check-url and used
# by its updates (CHECK_URL overrides it for one call).
#
# Further helpers: on_exit CMD (runs at exit, before WORK is removed),
# start_server KIND SITE PORT [RULES_DIR] (see tools/servers/; sets SERVER_DIR,
# SERVER_PORT, BASE_URL, ACCESS_LOG), flush_access_log [SERVER_DIR] (before
# reading a server's access log), stop_server SERVER_DIR, servers_done.
# Scripts should not set their own EXIT trap (use on_exit).

SERVERS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$SERVERS_LIB_DIR/../.." && pwd)
# The large file of every release: big enough that a transfer on the loopback
# is still under way when the poll sees it start.
BIG_FILE_BYTES=${BIG_FILE_BYTES:-$((8 * 1024 * 1024))}

_servers_exit_cmds=()

on_exit() {
    _servers_exit_cmds+=("$*")
    [ -n "${WORK:-}" ] && printf '%s\n' "$*" >> "$WORK/on-exit"
}

# When the test shell is killed outright (a CTest time-out), its EXIT trap
# never runs and the servers, which detach, would stay: a detached watcher
# does the cleanup then.
_servers_watchdog() {
    (setsid bash -c '
        while kill -0 "$1" 2>/dev/null; do sleep 1; done
        [ -f "$2/on-exit" ] || exit 0
        while IFS= read -r cmd; do eval "$cmd" & done < "$2/on-exit"
        wait
        [ -n "$KEEP_WORK" ] || rm -rf "$2"' watchdog "$$" "$WORK" </dev/null >/dev/null 2>&1 &)
}

_servers_cleanup() {
    local status=$? i stops=()
    trap - EXIT INT TERM
    # At once: lighttpd takes a second to notice it should stop.
    for ((i = ${#_servers_exit_cmds[@]} - 1; i >= 0; i--)); do
        eval "${_servers_exit_cmds[$i]}" >/dev/null 2>&1 &
        stops+=($!)
    done
    [ ${#stops[@]} = 0 ] || wait "${stops[@]}"
    if [ -n "${WORK:-}" ] && [ -d "$WORK" ]; then
        if [ -n "${KEEP_WORK:-}" ]; then
            echo "work folder kept: $WORK"
        else
            rm -rf "$WORK"
        fi
    fi
    exit "$status"
}

# The build of the clone this file belongs to unless VEXA_BUILD_DIR names
# another (found when sourced: the tests may change folder before servers_init).
servers_default_build=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build

servers_init() {
    BUILD=$(cd "${VEXA_BUILD_DIR:-$servers_default_build}" && pwd) || return 1
    VEXA=$BUILD/app/vexa
    PUBLISH=$BUILD/tools/publish/vexa-publish
    RELEASE_KEY=$BUILD/dev-release-key/release.key
    CA=$BUILD/dev-ca/root_ca.crt
    local f
    for f in "$VEXA" "$PUBLISH" "$RELEASE_KEY" "$CA" "$BUILD/tools/standins/OstrelKX.exe"; do
        [ -e "$f" ] || { echo "servers_init: $f missing (build first)" >&2; return 1; }
    done
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-servers.XXXXXX") || return 1
    # Servers started as root serve as their own unprivileged user (Apache,
    # lighttpd): the tree must be readable by others, never writable.
    chmod 755 "$WORK"
    trap _servers_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    _servers_watchdog
    : > "$WORK/failures"
    mkdir -p "$WORK/server" "$WORK/releases" "$WORK/home" "$WORK/xdg/data" "$WORK/xdg/config" \
        "$WORK/xdg/cache"
    "$ROOT/tools/dev-ca/issue-server-cert.sh" "$BUILD/dev-ca" "$WORK/server" >/dev/null || return 1
    CERT=$WORK/server/server.crt
    KEY=$WORK/server/server.key
    THUMBPRINT=$(openssl x509 -in "$CA" -noout -fingerprint -sha1 | cut -d= -f2)
    export HOME=$WORK/home XDG_DATA_HOME=$WORK/xdg/data XDG_CONFIG_HOME=$WORK/xdg/config \
        XDG_CACHE_HOME=$WORK/xdg/cache VEXA_UI=console VEXA_TRUST_ROOT=$THUMBPRINT
    # The terminal's encoding the program converts its messages to.
    export LC_ALL=C.UTF-8
    unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM VEXA_NO_UPGRADE
    # The program's own store (an OpenSSL hashed folder), as an install that
    # accepted the root certificate leaves it; clients running at once then
    # never add it at the same time.
    mkdir -p "$XDG_DATA_HOME/vexa/ROOT"
    cp "$CA" "$XDG_DATA_HOME/vexa/ROOT/$(openssl x509 -in "$CA" -noout -hash).0"
    # The pictures every published release carries (the notes window's and
    # the progress window's areas).
    mkdir -p "$WORK/pictures"
    convert -size 343x203 xc:'#FFF4EC' "BMP3:$WORK/pictures/shuoming.bmp" &&
        convert -size 343x203 xc:'#F0F0F0' "BMP3:$WORK/pictures/xiufu.bmp" &&
        convert -size 600x260 xc:white -fill '#EF580C' -draw 'circle 300,130 300,165' \
            "$WORK/pictures/play.gif" || return 1
}

free_port() {
    python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

_servers_failed=0

# Counted in this shell and in WORK/failures (for fails in subshells).
fail() {
    echo "FAIL: $*"
    _servers_failed=$((_servers_failed + 1))
    [ -n "${WORK:-}" ] && echo "$*" >> "$WORK/failures"
    return 0
}

pass() { echo "ok: $*"; }

# Exits: 0 when no fail was reported, else 1.
servers_done() {
    local n
    if [ ! -f "$WORK/failures" ]; then
        echo "FAIL: the work folder $WORK vanished during the test"
        exit 1
    fi
    n=$(grep -c . "$WORK/failures" || true)
    [ "${n:-0}" -ge "$_servers_failed" ] || n=$_servers_failed
    if [ "${n:-0}" = 0 ]; then
        echo "all checks passed"
        exit 0
    fi
    echo "$n check(s) failed:"
    sed 's/^/  /' "$WORK/failures"
    exit 1
}

# Release N: the program and the stand-ins as demo.sh copies them, a price
# list and notes that change with every version, a file added in version 2
# and later, a file that never changes, and the large file (new contents in
# every version). Contents depend only on N.
make_release() {
    local n=$1 dir=$2
    mkdir -p "$dir/data" "$dir/docs" || return 1
    cp "$VEXA" "$dir/KX.exe" &&
        cp "$BUILD/tools/standins/OstrelKX.exe" "$BUILD/tools/standins/ZOVovED.exe" "$dir/" || return 1
    printf 'symbol,price\nVXA,%d.00\nVXB,%d.50\n' "$((10 + n))" "$n" > "$dir/data/quotes.csv"
    printf 'Vexa %d.0\n' "$n" > "$dir/docs/changes.txt"
    [ "$n" -ge 2 ] && printf 'new in %d.0\n' "$n" > "$dir/docs/whatsnew.txt"
    printf 'unchanged since 1.0\n%.0s' $(seq 1 2000) > "$dir/data/static.txt"
    # Pseudo-random, so that the .gz form is as large as the file.
    head -c "$BIG_FILE_BYTES" /dev/zero |
        openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:vexa-release-$n" > "$dir/data/charts.bin" ||
        return 1
}

publish() {
    local n=$1 site=$2 base=$3
    shift 3
    local release=$WORK/releases/$n
    [ -d "$release" ] || make_release "$n" "$release" || { fail "release $n not made"; return 1; }
    local out status=0
    out=$("$PUBLISH" --release "$release" --site "$site" --version "$n" --version-text "$n.0" \
        --base-url "$base" --package "pkg$n" --pictures "$WORK/pictures" --sign-key "$RELEASE_KEY" \
        --gzip-level 1 "$@" 2>&1) || status=$?
    if [ "$status" != 0 ]; then
        echo "$out" >&2
        fail "vexa-publish of version $n ended with status $status"
    fi
    # The tree is served by other users when the server runs as root.
    chmod -R a+rX "$site" "$(dirname "$site")/$(basename "$site")-server-rules" 2>/dev/null
    return "$status"
}

# Sets _home (the folder given to install_client) and _inst (its VEXA/).
_client_dirs() {
    local d=${1%/}
    if [ "$(basename "$d")" = VEXA ] && [ -e "$d/KX.exe" ]; then
        _inst=$d
        _home=$(dirname "$d")
    else
        _home=$d
        _inst=$d/VEXA
    fi
}

# A fresh log folder for one run of the program: DIR/logs/<kind>.<n>.
_run_dir() {
    local base=$1 kind=$2 n=1
    mkdir -p "$base/logs"
    while ! mkdir "$base/logs/$kind.$n" 2>/dev/null; do n=$((n + 1)); done
    echo "$base/logs/$kind.$n"
}

client_output() {
    local _home _inst
    _client_dirs "$1"
    [ -f "$_home/logs/last" ] && echo "$(cat "$_home/logs/last")/console.txt"
}

_show_run() {
    echo "--- last lines of $1/console.txt:"
    tail -n 15 "$1/console.txt" | sed 's/^/    /'
}

install_client() {
    local base=$1 _home _inst
    _client_dirs "$2"
    mkdir -p "$_home" || return 1
    printf '%supdate_check/update_info.php\n' "$base" > "$_home/check-url"
    local run status=0 setup
    run=$(_run_dir "$_home" install)
    echo "$run" > "$_home/logs/last"
    # The installer as a user downloads it: a copy named like a setup file.
    setup=$run/vexa_setup
    cp "$VEXA" "$setup" || return 1
    (cd "$run" && VEXA_UPDATE_CHECK_URL=$(cat "$_home/check-url") exec "$setup" --dir="$_home/" \
        --accept-agreement --trust-root="$THUMBPRINT" </dev/null >"$run/console.txt" 2>&1) || status=$?
    echo "$status" > "$run/status"
    if [ "$status" = 0 ]; then
        echo "$_inst/"
    else
        _show_run "$run" >&2
    fi
    return "$status"
}

update_client() {
    local _home _inst run status=0 f
    local -A sizes=()
    _client_dirs "$1"
    run=$(_run_dir "$_home" update)
    echo "$run" > "$_home/logs/last"
    # The updater logs beside the installation; what this run wrote there is
    # kept with the run.
    for f in "$_inst"/updater_log_info.*.log; do [ -f "$f" ] && sizes[$f]=$(stat -c %s "$f"); done
    (cd "$run" && VEXA_UPDATE_CHECK_URL=${CHECK_URL:-$(cat "$_home/check-url")} exec "$_inst/KX.exe" \
        </dev/null >"$run/console.txt" 2>&1) || status=$?
    for f in "$_inst"/updater_log_info.*.log; do
        [ -f "$f" ] && tail -c +"$((${sizes[$f]:-0} + 1))" "$f" >"$run/$(basename "$f")"
    done
    echo "$status" > "$run/status"
    [ "$status" = 0 ] || _show_run "$run" >&2
    return "$status"
}

# Starts the update in the background and kills it (SIGKILL) as soon as the
# large file's partial download (tmp/data/charts.bin.gz in the installation)
# has bytes but is not complete. A tight poll, no fixed sleep; returns 1 (and
# reports a fail) when the update ended before that or never got there.
kill_midway() {
    local _home _inst run
    _client_dirs "$1"
    run=$(_run_dir "$_home" killed)
    echo "$run" > "$_home/logs/last"
    (cd "$run" && VEXA_UPDATE_CHECK_URL=${CHECK_URL:-$(cat "$_home/check-url")} \
        exec python3 - "$_inst" "$_inst/KX.exe" "$BIG_FILE_BYTES" >"$run/console.txt" 2>&1 <<'PY'
import os, signal, subprocess, sys, time
inst, program, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
download = os.path.join(inst, "tmp", "data")
child = subprocess.Popen([program], stdin=subprocess.DEVNULL)
deadline = time.monotonic() + 60
while child.poll() is None and time.monotonic() < deadline:
    try:
        names = os.listdir(download)
    except OSError:
        names = []
    # The transfer's partial file: the .gz form, or the plain file when the
    # release has none (never the plain file being unpacked from a whole .gz).
    for name in ["charts.bin.gz"] if "charts.bin.gz" in names else ["charts.bin"] if "charts.bin" in names else []:
        try:
            got = os.stat(os.path.join(download, name)).st_size
            # Only a transfer with its record written can be resumed; a kill
            # before that rightly starts the file again.
            recorded = os.stat(os.path.join(download, name + ".download_cfg")).st_size > 0
        except OSError:
            continue
        if recorded and 0 < got < size:
            child.send_signal(signal.SIGKILL)
            child.wait()
            print(f"kill_midway: killed with {got} of {size} bytes of {name}", file=sys.stderr)
            sys.exit(0)
    time.sleep(0.002)
if child.poll() is None:
    child.kill()
print(f"kill_midway: the transfer was never seen under way (status {child.wait()})", file=sys.stderr)
sys.exit(1)
PY
    ) && { tail -n 1 "$run/console.txt"; return 0; }
    _show_run "$run" >&2
    fail "kill_midway: the update was not killed during the large file's transfer"
    return 1
}

expect_release() {
    local n=$1 _home _inst release=$WORK/releases/$1 diffs=0 f
    _client_dirs "$2"
    [ -d "$release" ] || make_release "$n" "$release" || return 1
    while IFS= read -r f; do
        if [ ! -f "$_inst/$f" ]; then
            fail "release $n: $f missing in $_inst"
            diffs=$((diffs + 1))
        elif ! cmp -s "$release/$f" "$_inst/$f"; then
            fail "release $n: $f differs in $_inst"
            diffs=$((diffs + 1))
        fi
    done < <(cd "$release" && find . -type f -printf '%P\n' | sort)
    if ! grep -qx "version=$n" "$_inst/file.lst" 2>/dev/null; then
        fail "release $n: the installation records $(grep -m1 '^version=' "$_inst/file.lst" 2>/dev/null || echo 'no version')"
        diffs=$((diffs + 1))
    fi
    [ "$diffs" = 0 ] || return 1
    pass "installation holds release $n byte for byte"
}

# --- servers ---------------------------------------------------------------

# start_server KIND SITE PORT [RULES_DIR]: KIND nginx (the project's own
# template), nginx-rules, apache, lighttpd, python (tools/servers/). Serves
# SITE over HTTPS on 127.0.0.1:PORT (from free_port; the site is published for
# its URL first) with CERT/KEY; RULES_DIR (default SITE-server-rules)
# holds the rules vexa-publish wrote (apache/lighttpd/nginx-rules include them;
# "none" leaves them out). Sets SERVER_DIR (configuration, pid file, logs),
# SERVER_PORT, BASE_URL (https://localhost:PORT/) and ACCESS_LOG; the server is
# stopped at exit.
start_server() {
    local kind=$1 site=$2 rules=${4:-${2%/}-server-rules} out status=0
    SERVER_PORT=$3
    SERVER_DIR=$(mktemp -d "$WORK/$kind.XXXX")
    chmod 755 "$SERVER_DIR"
    case "$kind" in
        nginx)
            out=$("$ROOT/tools/nginx/nginx-serve.sh" start "$site" "$CERT" "$KEY" "$SERVER_PORT" \
                "$SERVER_DIR" 2>&1) || status=$?
            on_exit "'$ROOT/tools/nginx/nginx-serve.sh' stop '$SERVER_DIR'"
            ;;
        *)
            out=$("$ROOT/tools/servers/$kind-serve.sh" start "$site" "$CERT" "$KEY" "$SERVER_PORT" \
                "$SERVER_DIR" "$rules" 2>&1) || status=$?
            on_exit "'$ROOT/tools/servers/$kind-serve.sh' stop '$SERVER_DIR'"
            ;;
    esac
    BASE_URL=https://localhost:$SERVER_PORT/
    ACCESS_LOG=$SERVER_DIR/access.log
    if [ "$status" != 0 ]; then
        echo "$out" >&2
        fail "$kind did not start"
    fi
    return "$status"
}

flush_access_log() {
    local dir=${1:-$SERVER_DIR}
    [ -f "$dir/lighttpd.pid" ] && "$ROOT/tools/servers/lighttpd-serve.sh" flush "$dir"
    return 0
}

stop_server() {
    local kind
    kind=$(basename "$1")
    kind=${kind%.*}
    if [ "$kind" = nginx ]; then
        "$ROOT/tools/nginx/nginx-serve.sh" stop "$1"
    else
        "$ROOT/tools/servers/$kind-serve.sh" stop "$1"
    fi
}
