#!/usr/bin/env bash
# scripts/install-deps.sh leaves no system service behind. Its profiles name
# packages apt knows, and the test profile holds the demo's. Then, in a fresh
# minimal Debian 12 root (real apt and dpkg, the packages' own maintainer
# scripts), through VEXA_DEPS_ROOT:
#   - a failing install still removes its temporary policy-rc.d;
#   - nginx-light, installed by it, is not started and not enabled for boot
#     (the systemd wants links and the /etc/rc?.d start links are as before);
#   - an admin's policy-rc.d is kept byte for byte, and the admin's own
#     lighttpd stays enabled while hitch, installed by it, is disabled.
#
#   tests/bundle/deps_services_test.sh
#
# The root part skips (77) unless run as root with the cached root and the
# Debian mirror at hand (tests/bundle/root_lib.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../servers/lib.sh
source "$here/../servers/lib.sh"
# shellcheck source=root_lib.sh
source "$here/root_lib.sh"
deps=$ROOT/scripts/install-deps.sh
step() { echo "== $* (${SECONDS} s)"; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vexa-deps.XXXXXX") || exit 1
trap _servers_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
: > "$WORK/failures"

step "the profiles"
# shellcheck source=../../scripts/install-deps.sh
profiles=$(bash -c 'source "$1" && echo "${deps_demo[*]}" && echo "${deps_test[*]}"' sh "$deps")
demo=$(sed -n 1p <<< "$profiles")
test_all=$(sed -n 2p <<< "$profiles")
[ -n "$demo" ] || fail "no demo profile"
# One query for all: apt names each package it knows (installed ones count
# too, for a machine whose package lists were cleaned).
# shellcheck disable=SC2086
known=$({ apt-cache show --no-all-versions $test_all 2>/dev/null | sed -n 's/^Package: //p'
    dpkg-query -W -f='${Package}\n' 2>/dev/null; })
for p in $test_all; do
    grep -qxF "$p" <<< "$known" || fail "apt does not know the package $p"
done
for p in $demo; do
    [[ " $test_all " == *" $p "* ]] || fail "the test profile lacks the demo's $p"
done
for p in apache2 lighttpd varnish hitch clang-tidy lintian debootstrap xvfb; do
    [[ " $demo " != *" $p "* ]] || fail "the demo profile installs $p, which only the tests use"
done
"$deps" no-such-profile 2>/dev/null
[ $? = 2 ] || fail "an unknown profile is not refused"

# A wrong profile fails here, whether or not the root part can run.
[ "$_servers_failed" = 0 ] || servers_done
root_skip_unless_possible
if ! curl -sfI --max-time 20 "$ROOT_MIRROR/dists/bookworm/Release" >/dev/null; then
    [ "$_servers_failed" = 0 ] || servers_done
    echo "SKIP: the mirror $ROOT_MIRROR is out of reach (apt fetches the packages)"
    exit 77
fi

step "a fresh root"
R=$WORK/root
fresh_root "$R" || servers_done
cp /etc/resolv.conf "$R/etc/resolv.conf"
root_apt_cache_in "$R"
policy=$R/usr/sbin/policy-rc.d
enabled() { root_enabled "$R"; }
running() { root_processes "$R"; }
deps_in_root() { VEXA_DEPS_ROOT=$R bash -c 'source "$1" && shift && deps_install "$@"' sh "$deps" "$@"; }
# shellcheck disable=SC2001
show() { sed 's/^/    /' <<< "${1:-(none)}"; }

step "a failing install"
deps_in_root vexa-no-such-package > "$WORK/fail.txt" 2>&1 && fail "an unknown package was installed"
[ -e "$policy" ] && fail "the temporary policy-rc.d stayed after a failed install"

step "nginx-light, installed by the set-up"
before=$(enabled)
echo "enabled before:"; show "$before"
deps_in_root nginx-light > "$WORK/nginx.txt" 2>&1 || {
    fail "install-deps of nginx-light ended with status $?"
    tail -n 15 "$WORK/nginx.txt" | sed 's/^/    /'
}
after=$(enabled)
echo "enabled after:"; show "$after"
in_root "$R" dpkg-query -W nginx-light >/dev/null 2>&1 || fail "nginx-light is not installed"
if grep -q 'invoke-rc.d: policy-rc.d denied execution of start' "$WORK/nginx.txt"; then
    pass "the package's start of nginx was refused"
else
    fail "nginx's start was not refused"
fi
# The package did register nginx for boot: its links are there, as stop links.
ls "$R"/etc/rc2.d/K*nginx >/dev/null 2>&1 || fail "no boot links of nginx: the root registers no service"
[ -e "$policy" ] && fail "the temporary policy-rc.d stayed"
if [ "$before" = "$after" ]; then
    pass "nothing more is enabled for boot"
else
    fail "enabled for boot now: $(comm -13 <(echo "$before") <(echo "$after"))"
fi
[ -z "$(running)" ] || fail "running in the root: $(running)"

step "an admin's policy-rc.d and service"
printf '#!/bin/sh\n# the admin'"'"'s own\nexit 101\n' > "$policy"
chmod 755 "$policy"
cp "$policy" "$WORK/admin-policy"
in_root "$R" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends lighttpd \
    > "$WORK/admin.txt" 2>&1 || fail "the admin's lighttpd did not install"
admin=$(enabled)
grep -q lighttpd <<< "$admin" || fail "the admin's lighttpd is not enabled: the root enables no service"
deps_in_root hitch > "$WORK/hitch.txt" 2>&1 || fail "install-deps of hitch ended with status $?"
after=$(enabled)
echo "enabled after the admin's lighttpd and the set-up's hitch:"; show "$after"
if cmp -s "$policy" "$WORK/admin-policy"; then
    pass "the admin's policy-rc.d is kept"
else
    fail "the admin's policy-rc.d changed or vanished"
fi
if [ "$admin" = "$after" ]; then
    pass "the admin's lighttpd stays enabled, hitch is not"
else
    fail "enabled changed: $(diff <(echo "$admin") <(echo "$after") | grep '^[<>]')"
fi
[ -z "$(running)" ] || fail "running in the root: $(running)"
root_apt_cache_out "$R"
step "done"
servers_done
