#!/usr/bin/env bash
# The makers' package vexa-tools (packaging/packaging.cmake): cpack makes it
# from the build, lintian finds no error in it, it holds the publisher, the
# manual pages and the server tools, its version is the program's, and
# "apt-get install ./vexa-tools_*.deb" in a fresh minimal Debian 12 root
# pulls what it depends on, after which its tools publish a signed release
# and serve it over HTTPS there (checked from the host with curl).
#
#   tests/bundle/package_test.sh      (VEXA_BUILD_DIR: the build, default build/)
#
# The root part skips (77, after the checks above) unless run as root with
# the cached root or the Debian mirror at hand; the packages apt fetches are
# kept in the root cache's apt-archives/ for the next run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../servers/lib.sh
source "$here/../servers/lib.sh"
# shellcheck source=root_lib.sh
source "$here/root_lib.sh"
servers_init || exit 1
step() { echo "== $* (${SECONDS} s)"; }

step "the package"
out=$(cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/package" 2>&1) || {
    echo "$out"
    fail "cpack failed"
    servers_done
}
deb=$(ls "$WORK"/package/vexa-tools_*.deb 2>/dev/null)
[ -f "$deb" ] || { fail "cpack made no vexa-tools package: $out"; servers_done; }
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

# The package's version is the program's (one place: the project's VERSION).
program_version=$(VEXA_UI=console "$VEXA" --version | awk '{print $2}')
[ "$(dpkg-deb -f "$deb" Version)" = "$program_version-1" ] ||
    fail "package version $(dpkg-deb -f "$deb" Version), program version $program_version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for need in libc6 libcurl4 libssl3 openssl; do
    [[ ", $depends," == *", $need "* || ", $depends," == *", $need,"* ]] ||
        fail "Depends lacks $need"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for entry in "-rwxr-xr-x ./usr/bin/vexa-publish" \
    "-rw-r--r-- ./usr/share/man/man1/vexa-publish.1.gz" \
    "-rw-r--r-- ./usr/share/man/man1/vexa.1.gz" \
    "-rw-r--r-- ./usr/share/doc/vexa-tools/copyright" \
    "-rwxr-xr-x ./usr/share/vexa-tools/nginx/nginx-serve.sh" \
    "-rw-r--r-- ./usr/share/vexa-tools/nginx/vexa-nginx.conf.in" \
    "-rw-r--r-- ./usr/share/vexa-tools/servers/common.sh" \
    "-rwxr-xr-x ./usr/share/vexa-tools/servers/apache-serve.sh" \
    "-rwxr-xr-x ./usr/share/vexa-tools/dev-ca/issue-server-cert.sh" \
    "-rwxr-xr-x ./usr/share/vexa-tools/publish/upload.sh"; do
    grep -qxF -- "$entry" <<< "$contents" || fail "the package lacks $entry"
done
outside=$(awk '$2 !~ /^\.\/usr\//' <<< "$contents")
[ -z "$outside" ] || fail "files outside /usr: $outside"
# What every page says about its program: the options of both.
for page in vexa-publish vexa; do
    text=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/man/man1/$page.1.gz" | gzip -d |
        LC_ALL=C MANWIDTH=200 man --nh --nj -l - 2>&1)
    program=$PUBLISH
    [ "$page" = vexa ] && program=$VEXA
    for option in $(VEXA_UI=console "$program" --help 2>&1 | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "$option" <<< "$text" || fail "man page $page: $option missing"
    done
done

step "lintian"
if ! command -v lintian >/dev/null; then
    fail "lintian missing (scripts/install-deps.sh)"
else
    report=$(lintian --fail-on error "$deb" 2>&1)
    status=$?
    grep -v 'running with root privileges' <<< "$report"
    [ "$status" = 0 ] && pass "lintian: no error" || fail "lintian found errors"
fi

# --- into a fresh Debian 12 root ---------------------------------------------
step "apt install in a fresh root"
if [ "$(id -u)" != 0 ] || { [ ! -f "$ROOT_TAR" ] && ! command -v debootstrap >/dev/null; }; then
    [ "$_servers_failed" = 0 ] || servers_done
    echo "SKIP: the install into a fresh root needs root and debootstrap or the cached root"
    exit 77
fi
if ! curl -sfI --max-time 20 "$ROOT_MIRROR/dists/bookworm/Release" >/dev/null; then
    [ "$_servers_failed" = 0 ] || servers_done
    echo "SKIP: the mirror $ROOT_MIRROR is out of reach (apt fetches the dependencies)"
    exit 77
fi
R=$WORK/root
fresh_root "$R" || servers_done
cp /etc/resolv.conf "$R/etc/resolv.conf"
root_apt_cache_in "$R"
cp "$deb" "$R/tmp/"
# No service starts inside the root (nginx-light would start on port 80).
printf '#!/bin/sh\nexit 101\n' > "$R/usr/sbin/policy-rc.d"
chmod 755 "$R/usr/sbin/policy-rc.d"
in_root "$R" env DEBIAN_FRONTEND=noninteractive apt-get update -q > "$WORK/apt.txt" 2>&1 &&
    in_root "$R" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" \
        >> "$WORK/apt.txt" 2>&1
status=$?
root_apt_cache_out "$R"
if [ "$status" = 0 ]; then
    pass "apt-get install ./$(basename "$deb") in a fresh root ($(grep -o '[0-9]* newly installed' "$WORK/apt.txt"))"
else
    fail "apt-get install in the fresh root ended with status $status"
    tail -n 15 "$WORK/apt.txt" | sed 's/^/    /'
    servers_done
fi

# A maker's first release with the installed tools only: a key, a server
# certificate from a CA, a signed publish, and nginx serving it.
port=$(free_port)
mkdir -p "$R/maker/release/data" "$R/maker/ca"
cp "$CA" "$BUILD/dev-ca/root_ca.key" "$R/maker/ca/"
echo "quotes" > "$R/maker/release/data/quotes.csv"
cp "$VEXA" "$R/maker/release/KX.exe"
in_root "$R" sh -ec "
    cd /maker
    vexa-publish --keygen release >/dev/null
    /usr/share/vexa-tools/dev-ca/issue-server-cert.sh ca server >/dev/null
    vexa-publish --release release --site site --version 1 --version-text 1.0 \
        --base-url https://localhost:$port/ --package pkg1 --sign-key release.key >/dev/null
    /usr/share/vexa-tools/nginx/nginx-serve.sh start site server/server.crt server/server.key \
        $port /maker/nginx >/dev/null
" > "$WORK/maker.txt" 2>&1 || {
    fail "the installed tools did not publish and serve (status $?)"
    sed 's/^/    /' "$WORK/maker.txt" | tail -n 15
}
on_exit "chroot '$R' /usr/share/vexa-tools/nginx/nginx-serve.sh stop /maker/nginx"
answer=$(curl -sS --cacert "$CA" "https://localhost:$port/update_check/update_info.php" 2>&1)
if grep -q "https://localhost:$port/" <<< "$answer"; then
    pass "the tools in the root published and served version 1"
else
    fail "no version answer from nginx in the root: $answer"
fi
in_root "$R" /usr/share/vexa-tools/nginx/nginx-serve.sh stop /maker/nginx >/dev/null 2>&1
step "done"
servers_done
