#!/usr/bin/env bash
# By hand (as root; it downloads a profile's packages, several hundred MB,
# into memory): scripts/install-deps.sh PROFILE on a fresh minimal Debian 12
# root, with the services that start at boot listed before and after, and
# the processes running in the root afterwards (there should be none).
#
#   tests/bundle/deps_profile_in_root.sh demo|test [--run-demo]
#
# --run-demo then copies this checkout into the root and runs scripts/demo.sh
# there on the terminal (its own set-up, the build, the demo), which shows
# that the profile holds what the demo needs.
# Fails when the set-up fails, enables one of the project's servers for boot
# or leaves a process running, or leaves its policy-rc.d behind.
set -uo pipefail
profile=${1:?usage: tests/bundle/deps_profile_in_root.sh demo|test [--run-demo]}
run_demo=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../servers/lib.sh
source "$here/../servers/lib.sh"
# shellcheck source=root_lib.sh
source "$here/root_lib.sh"
root_skip_unless_possible
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-deps.XXXXXX") || exit 1
trap _servers_cleanup EXIT
: > "$WORK/failures"

R=$WORK/root
fresh_root "$R" || servers_done
cp /etc/resolv.conf "$R/etc/resolv.conf"
enabled() { root_enabled "$R"; }
running() { root_processes "$R"; }
before=$(enabled)
packages_before=$(in_root "$R" dpkg-query -W | wc -l)
echo "== enabled at boot before ($packages_before packages):"
sed 's/^/    /' <<< "$before"
start=$SECONDS
VEXA_DEPS_ROOT=$R "$ROOT/scripts/install-deps.sh" "$profile" > "$WORK/deps.txt" 2>&1
status=$?
echo "== install-deps.sh $profile: status $status, $((SECONDS - start)) s," \
    "$(in_root "$R" dpkg-query -W | wc -l) packages, $(du -smx "$R" | cut -f1) MiB"
[ "$status" = 0 ] || { fail "install-deps.sh $profile failed"; tail -n 20 "$WORK/deps.txt"; }
echo "== starts the packages asked for and policy-rc.d refused:"
awk '/^Setting up/ {p = $3} /policy-rc.d denied/ {print "    " p}' "$WORK/deps.txt"
after=$(enabled)
echo "== enabled at boot after:"
sed 's/^/    /' <<< "$after"
echo "== stop links of the project's servers (registered, not started at boot):"
(cd "$R/etc" && ls -d rc2.d/K* 2>/dev/null) | sed 's/^/    /'
# Other boot scripts may come (x11-common's makes /tmp/.X11-unix); the
# servers' services may not.
added=$(comm -13 <(echo "$before") <(echo "$after"))
echo "== added to the boot: ${added:-nothing}"
servers='nginx|apache2|apache-htcacheclean|lighttpd|varnish|varnishncsa|hitch'
! grep -Eq "/(S[0-9]*)?($servers)(\.service)?\$" <<< "$added" || fail "a server is enabled for boot: $added"
[ -e "$R/usr/sbin/policy-rc.d" ] && fail "policy-rc.d stayed in the root"
[ -z "$(running)" ] || fail "running in the root: $(running)"
echo "== a second run installs nothing:"
VEXA_DEPS_ROOT=$R "$ROOT/scripts/install-deps.sh" "$profile" 2>&1 | sed 's/^/    /'
if [ "$run_demo" = --run-demo ]; then
    echo "== scripts/demo.sh in the root"
    mkdir -p "$R/src"
    tar -C "$ROOT" --exclude=./.git --exclude='./build*' --exclude=./out -cf - . | tar -C "$R/src" -xf -
    start=$SECONDS
    in_root "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 VEXA_UI=console \
        nice -n 10 /src/scripts/demo.sh > "$WORK/demo.txt" 2>&1
    status=$?
    tail -n 25 "$WORK/demo.txt" | sed 's/^/    /'
    echo "== demo: status $status, $((SECONDS - start)) s"
    [ "$status" = 0 ] || fail "scripts/demo.sh failed in the root"
    [ -z "$(running)" ] || fail "running in the root after the demo: $(running)"
    [ "$after" = "$(enabled)" ] || fail "enabled for boot after the demo: $(enabled)"
fi
servers_done
