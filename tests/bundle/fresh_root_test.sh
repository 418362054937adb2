#!/usr/bin/env bash
# The setup program as users get it (packaging/bundle.sh) on a fresh minimal
# Debian 12 system with nothing installed: a debootstrap --variant=minbase
# root, entered with chroot as an ordinary user. In it, the unpacked archive
# prints its help and version and installs version 1 on the terminal from
# nginx on the host's 127.0.0.1 (the development CA added to the program's
# own store by its thumbprint, verification on); the installed KX.exe, which
# came as part of the release with the bundle's libraries, updates it to
# version 2. Then, under Xvfb (the X server runs on the host; the root has no
# X, no fonts and no Qt), the archive's program installs version 3 in its
# windows (certificate notice drawn with the bundle's font, certificate
# question, installer) and the first installation's KX.exe updates to it in
# its windows. Every installation is compared with its release byte for byte.
#
#   tests/bundle/fresh_root_test.sh      (VEXA_BUILD_DIR: the build, default build/)
#
# Skips (77) unless run as root with the cached root or the Debian mirror at
# hand (tests/bundle/root_lib.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../servers/lib.sh
source "$here/../servers/lib.sh"
# shellcheck source=root_lib.sh
source "$here/root_lib.sh"

root_skip_unless_possible
servers_init || exit 1
step() { echo "== $* (${SECONDS} s)"; }

# --- the bundle of this build, as users download it -------------------------
step "the bundle"
out=$("$ROOT/packaging/bundle.sh" "$WORK/bundle" 2>&1) || {
    echo "$out"
    fail "packaging/bundle.sh failed"
    servers_done
}
echo "$out" | grep '^bundle:'
archive=$(ls "$WORK"/bundle/vexa-*.tar.gz)
bundle_name=$(basename "$archive" .tar.gz)
bundle=$WORK/bundle/$bundle_name

# --- a fresh system and its user -------------------------------------------
step "a fresh root"
R=$WORK/root
fresh_root "$R" || servers_done
echo "fresh root: $(in_root "$R" dpkg-query -W | wc -l) packages," \
    "$(du -smx "$R" | cut -f1) MiB, no Qt: $(ls "$R"/usr/lib/x86_64-linux-gnu/libQt6* 2>/dev/null | wc -l) Qt files"
in_root "$R" useradd --create-home --uid 4242 --user-group user || { fail "no user in the root"; servers_done; }
downloads=/home/user/Downloads
mkdir -p "$R$downloads"
tar -C "$R$downloads" -xzf "$archive" || fail "the archive does not unpack"
chown -R 4242:4242 "$R/home/user"
setup=$downloads/$bundle_name/vexa
port=$(free_port)
base=https://localhost:$port/

# as_user DIR [VAR=VALUE...] -- PROGRAM ARGS...: runs in the root as the user,
# from DIR, with a clean environment (the update server's URL, the user's
# folders, UTF-8) and standard input closed.
as_user() {
    local dir=$1 vars=()
    shift
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    chroot --userspec=4242:4242 "$R" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/user USER=user \
        XDG_DATA_HOME=/home/user/.local/share LC_ALL=C.UTF-8 \
        VEXA_UPDATE_CHECK_URL="${base}update_check/update_info.php" "${vars[@]}" \
        sh -c 'cd "$1" && shift && exec "$@"' as_user "$dir" "$@" </dev/null
}

# Release N with the bundle in it: the program as KX.exe beside qt.conf and
# lib/, as a maker publishes it.
bundle_release() {
    local n=$1 dir=$WORK/releases/$1
    make_release "$n" "$dir" || return 1
    cp "$bundle/vexa" "$dir/KX.exe" && cp -a "$bundle/qt.conf" "$bundle/lib" "$dir/"
}

# --- the program starts -----------------------------------------------------
step "help and version"
text=$(as_user / -- "$setup" --help 2>&1)
status=$?
if [ "$status" = 0 ] && grep -q -- '--accept-agreement' <<< "$text"; then
    pass "--help in the fresh root"
else
    fail "--help in the fresh root: status $status: $(head -n 5 <<< "$text")"
fi
# Asked for its version on a desktop, it answers on the terminal (a display
# that does not exist: the windows would fail).
version=$(as_user / DISPLAY=:9999 -- "$setup" --version 2>&1)
status=$?
if [ "$status" = 0 ] && [[ "$version" =~ ^vexa\ [0-9]+\.[0-9]+\.[0-9]+ ]]; then
    pass "--version: $version"
else
    fail "--version: status $status: $version"
fi

# --- install on the terminal ------------------------------------------------
step "install on the terminal"
bundle_release 1 && publish 1 "$WORK/site" "$base" || servers_done
start_server nginx "$WORK/site" "$port" || servers_done
as_user "$downloads" -- "$setup" --dir=/home/user/ --accept-agreement --trust-root="$THUMBPRINT" \
    > "$WORK/install.txt" 2>&1
status=$?
inst=$R/home/user/VEXA
if [ "$status" = 0 ]; then
    pass "console install in the fresh root"
else
    fail "console install in the fresh root ended with status $status"
    sed 's/^/    /' "$WORK/install.txt" | tail -n 20
    echo "--- the end of its log:"
    tail -n 12 "$R"/home/user/.local/state/vexa/updater_log_info.*.log | sed 's/^/    /'
    servers_done # nothing further can work
fi
expect_release 1 "$inst"
ls "$R"/home/user/.local/share/vexa/ROOT/*.0 >/dev/null 2>&1 ||
    fail "the development CA is not in the program's store"
grep -q "^VEXA_setup3 " "$inst/setup-args.txt" 2>/dev/null ||
    fail "the setup program did not run after the installation"
# The log's first record of the run names the build. The installer keeps
# its log in the user's state folder, never in the folder it was started from.
log=$(ls "$R"/home/user/.local/state/vexa/updater_log_info.*.log 2>/dev/null | head -n 1)
ls "$R$downloads"/updater_log_info.*.log >/dev/null 2>&1 &&
    fail "the installer wrote its log into the folder it was started from"
first=$(grep -m1 $'^\tMsg: ' "$log" 2>/dev/null)
if [[ "$first" == *"$version"* ]]; then
    pass "the log's first record names the build: ${first#*Msg: }"
else
    fail "the log's first record does not name \"$version\": $first"
fi

# --- update on the terminal, by the installed KX.exe -------------------------
step "update on the terminal"
bundle_release 2 && publish 2 "$WORK/site" "$base" || servers_done
as_user /home/user -- /home/user/VEXA/KX.exe > "$WORK/update.txt" 2>&1
status=$?
if [ "$status" = 0 ]; then
    pass "the installed KX.exe updated on the terminal"
else
    fail "the installed KX.exe ended with status $status"
    sed 's/^/    /' "$WORK/update.txt" | tail -n 20
fi
expect_release 2 "$inst"
[[ "$(tail -n 1 "$inst/setup-args.txt" 2>/dev/null)" == "VEXA_setup1 "* ]] ||
    fail "the setup program did not run after the update"

# --- in windows, under Xvfb on the host ----------------------------------------
# The windows' platform is xcb; the X server on the host is reachable from
# the root through the shared network namespace (Linux abstract sockets).
step "install and update in windows"
if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    fail "no Xvfb or xdotool on the host (scripts/install-deps.sh)"
    servers_done
fi
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$WORK/display" 2> "$WORK/xvfb.log" &
xvfb=$!
on_exit "kill $xvfb"
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
display=:$(cat "$WORK/display")
export DISPLAY=$display
shots=$BUILD/tests/bundle
mkdir -p "$shots"

# run_windows NAME DIR [VAR=VALUE...] -- PROGRAM ARGS...: starts the program in
# the root with the display, in the background; sets PROGRAM (the job) and
# PID (the program's process, found by its path).
run_windows() {
    local name=$1 dir=$2 args=()
    shift 2
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    as_user "$dir" DISPLAY="$display" "${args[@]}" -- "$@" > "$WORK/$name.txt" 2>&1 &
    PROGRAM=$!
    PID=
    for _ in $(seq 1 300); do
        PID=$(pgrep -f -n "^$1( |\$)" || true)
        [ -n "$PID" ] && return 0
        kill -0 "$PROGRAM" 2>/dev/null || break
        sleep 0.1
    done
    fail "$name: $1 did not start"
    return 1
}

# wait_window NAME [OLD]: waits until the program shows a window other than
# OLD (its windows are found by process: the skinned ones have no title) and
# sets WINDOW to it.
wait_window() {
    local name=$1 old=${2:-} id
    for _ in $(seq 1 600); do
        for id in $(xdotool search --onlyvisible --pid "$PID" 2>/dev/null); do
            [ "$id" != "$old" ] && WINDOW=$id && return 0
        done
        kill -0 "$PROGRAM" 2>/dev/null || break
        sleep 0.1
    done
    fail "$name: no further window of the program appeared"
    import -window root "$shots/$name-no-window.png" 2>/dev/null
    sed 's/^/    /' "$WORK/$name.txt" | tail -n 10
    return 1
}

# finish NAME: waits for the program's end; fails unless its status is 0.
finish() {
    local name=$1 status
    for _ in $(seq 1 600); do kill -0 "$PROGRAM" 2>/dev/null || break; sleep 0.1; done
    kill "$PROGRAM" 2>/dev/null
    wait "$PROGRAM"
    status=$?
    [ "$status" = 0 ] && return 0
    fail "$name ended with status $status"
    sed 's/^/    /' "$WORK/$name.txt" | tail -n 10
    return 1
}

bundle_release 3 && publish 3 "$WORK/site" "$base" || servers_done
# The setup program with an empty certificate store of its own: the
# certificate notice and question come first.
if run_windows install-windows "$downloads" XDG_DATA_HOME=/home/user/windows-data -- "$setup" &&
    wait_window install-windows; then
    sleep 0.5
    echo "the first window: \"$(xdotool getwindowname "$WINDOW")\""
    import -window root "$shots/fresh-root-certificate-notice.png" 2>/dev/null
    # Its text is drawn with the font that came with the program: the root
    # has no other.
    if grep -q "/$bundle_name/lib/fonts/" "/proc/$PID/maps"; then
        pass "the notice is drawn with the bundle's font ($(grep -o 'lib/fonts/[^ ]*' "/proc/$PID/maps" | head -n 1))"
    else
        fail "the notice is not drawn with the bundle's font (fonts mapped: $(grep -E '\.(tt[cf]|otf)' "/proc/$PID/maps"))"
    fi
    # Qt's own texts (the folder dialog's) follow the Chinese interface:
    # the translation the bundle brings is loaded (QTranslator maps it).
    if grep -q "/$bundle_name/lib/qt6/translations/qtbase_zh_CN.qm" "/proc/$PID/maps"; then
        pass "Qt's Chinese texts are loaded from the bundle"
    else
        fail "the bundle's qtbase_zh_CN.qm is not loaded"
    fi
    xdotool key Return # the notice's only button
    if wait_window install-windows "$WINDOW"; then
        echo "the second window: \"$(xdotool getwindowname "$WINDOW")\""
        xdotool key alt+y # the certificate question: yes
    fi
    if wait_window install-windows "$WINDOW"; then
        sleep 0.5
        # Windows open centred: clicks are placed within the window.
        xdotool mousemove --window "$WINDOW" --sync 200 329 click 1 # the folder field
        xdotool key ctrl+a
        xdotool type --delay 20 /home/user/Programs
        import -window root "$shots/fresh-root-installer.png" 2>/dev/null
        xdotool mousemove --window "$WINDOW" --sync 513 379 click 1 # install
    fi
    finish install-windows && pass "the setup program installed in windows"
    expect_release 3 "$R/home/user/Programs"
fi

# The terminal's installation (version 2) updated by its KX.exe in windows.
if run_windows update-windows /home/user -- /home/user/VEXA/KX.exe &&
    wait_window update-windows; then
    sleep 0.5
    import -window root "$shots/fresh-root-upgrade-notes.png" 2>/dev/null
    xdotool mousemove --window "$WINDOW" --sync 512 378 click 1 # upgrade now
    finish update-windows && pass "the installed KX.exe updated in windows"
    expect_release 3 "$inst"
fi
# The root has no /etc/fonts/fonts.conf: with the bundle's (FONTCONFIG_FILE)
# fontconfig finds the bundle's font and reports no error.
fonts_conf=$downloads/$bundle_name/lib/fonts/fonts.conf
# The program sets FONTCONFIG_FILE to the bundle's own when none is given.
plain=$(grep -c 'Fontconfig error' "$WORK/install-windows.txt" "$WORK/update-windows.txt" 2>/dev/null |
    awk -F: '{n += $2} END {print n + 0}')
[ "$plain" = 0 ] && pass "the windows' runs print no \"Fontconfig error\"" ||
    fail "the windows' runs printed $plain \"Fontconfig error\" line(s)"
if run_windows fonts "$downloads" XDG_DATA_HOME=/home/user/fonts-data FONTCONFIG_FILE="$fonts_conf" -- \
    "$setup" && wait_window fonts; then
    sleep 0.5
    kill "$PID" 2>/dev/null
    wait "$PROGRAM"
    if grep -q 'Fontconfig' "$WORK/fonts.txt"; then
        fail "fontconfig complains with the bundle's fonts.conf: $(grep -m3 Fontconfig "$WORK/fonts.txt")"
    else
        pass "no \"Fontconfig error\" with the bundle's fonts.conf"
    fi
    cache=$(ls "$R"/home/user/.cache/fontconfig/*.cache-* 2>/dev/null | wc -l)
    [ "$cache" -gt 0 ] && pass "fontconfig keeps its cache in the user's folder ($cache file(s))" ||
        fail "fontconfig wrote no cache into ~/.cache/fontconfig"
fi
step "done"
servers_done
