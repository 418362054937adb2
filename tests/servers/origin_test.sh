#!/usr/bin/env bash
# The updater served by one common origin server, as a maker would run it:
#   tests/servers/origin_test.sh apache|lighttpd|nginx|python
# Installs version 1, publishes version 2, kills an update during the large
# transfer, lets the next run finish and checks the installation byte for
# byte; reads the server's access log for how the transfer was resumed and
# checks the Cache-Control headers the publisher's rules give. Apache also
# serves a release whose tags are weak (published within the second), and
# lighttpd without the rules refuses the version answer.
set -uo pipefail
kind=${1:-}
case "$kind" in
    apache | lighttpd | nginx | python) ;;
    *) echo "usage: $0 apache|lighttpd|nginx|python" >&2; exit 2 ;;
esac
. "$(dirname "$0")/lib.sh"
servers_init || exit 1

server=$kind
[ "$kind" = nginx ] && server=nginx-rules
site=$WORK/site
port=$(free_port)
base=https://localhost:$port/
client=$WORK/client

# Sets the modification time of every file of a package folder to now +
# SECONDS: in the past a package published a while ago, in the future one
# the server sees as published this very second (whatever the test's pace).
age_package() {
    find "$1" -type f -exec touch -d "@$(($(date +%s) + $2))" {} +
}

# The access log's lines for one package's large file.
large_file_lines() { grep -F "/$1/data/charts.bin.gz " "$ACCESS_LOG"; }

# The resumed transfer of the large file of package $1: a ranged GET answered
# 206. $2: what its If-Match must be, "strong" or "none".
expect_ranged_resume() {
    local lines
    lines=$(large_file_lines "$1" | grep '"GET ' | grep -E '" 206 .*range="bytes=[1-9][0-9]*-')
    if [ -z "$lines" ]; then
        fail "$1: no ranged GET of the large file answered 206 after the kill"
        return
    fi
    case "$2" in
        strong) echo "$lines" | grep -qE 'if-match="\\?"[^W]' ||
            fail "$1: the resumed transfer did not send its strong tag in If-Match" ;;
        none) ! echo "$lines" | grep -q 'if-match="[^-"]' ||
            fail "$1: the resumed transfer sent If-Match" ;;
    esac
    pass "$1: the killed transfer resumed with a ranged GET (206, If-Match: $2)"
}

# path, expected status, expected Cache-Control ("" for: none long-lived)
check_cache_control() {
    local path=$1 status=$2 want=$3 headers got_status got_cc
    headers=$(curl --cacert "$CA" --http1.1 -sS -I "$base$path" | tr -d '\r')
    got_status=$(echo "$headers" | awk 'NR == 1 { print $2 }')
    got_cc=$(echo "$headers" | sed -n 's/^[Cc]ache-[Cc]ontrol: //p')
    if [ "$got_status" != "$status" ]; then
        fail "$path: status $got_status, not $status"
    elif [ -n "$want" ] && [ "$got_cc" != "$want" ]; then
        fail "$path: Cache-Control [$got_cc], not [$want]"
    elif [ -z "$want" ] && echo "$got_cc" | grep -q 'max-age=31536000'; then
        fail "$path: a refusal kept for long [$got_cc]"
    else
        pass "$path: $got_status, Cache-Control [${got_cc:-none}]"
    fi
}

echo "== $kind: version 1 installed, version 2 published"
publish 1 "$site" "$base" || servers_done
rules=$site-server-rules
if [ "$kind" = lighttpd ] && ! grep -q '^server.error-handler' "$rules/lighttpd.conf"; then
    # mod_setenv puts its header on refusals too (a 404 kept for a year);
    # 403 and 404 answered through a URL that no rule matches carry none.
    echo "-- lighttpd: the rules' refusals would carry Cache-Control; serving a patched copy"
    cp -r "$rules" "$WORK/rules-patched"
    rules=$WORK/rules-patched
    sed -i -e '/^\$HTTP\["url"\] =~ "\^\/(update_check/ i\
server.error-handler = "/.vexa-refused"\
$HTTP["url"] == "/.vexa-refused" {\
}' -e 's/^\$HTTP\["url"\] =~ "\^\/(update_check/else &/' "$rules/lighttpd.conf"
fi
start_server "$server" "$site" "$port" "$rules" || servers_done
status=0
install_client "$base" "$client" >/dev/null || status=$?
if [ "$status" != 0 ]; then
    # 6: a program named like the main application runs (another test's).
    fail "the install ended with status $status"
    servers_done
fi
pass "version 1 installed"
expect_release 1 "$client"
publish 2 "$site" "$base" || servers_done
age_package "$site/pkg2" -60

echo "== $kind: an update killed during the large transfer, then run again"
kill_midway "$client"
status=0
update_client "$client" || status=$?
[ "$status" = 0 ] && pass "the update after the kill ended with status 0" ||
    fail "the update after the kill ended with status $status"
expect_release 2 "$client"
flush_access_log
echo "-- the large file in $kind's access log:"
large_file_lines pkg2 | sed 's/^/   /'
# Every server that can offers HTTP/2, and the update takes it; the Python
# server stays the HTTP/1.1-only one of the matrix.
protocol='HTTP/2(\.0)?' name=HTTP/2
[ "$kind" = python ] && protocol='HTTP/1\.1' name=HTTP/1.1
if large_file_lines pkg2 | grep '"GET ' | grep -qvE "\"GET [^ ]+ $protocol\""; then
    fail "$kind: the update's requests did not all speak $name"
else
    pass "$kind: the update spoke $name"
fi
if grep -qE '" 412 ' "$ACCESS_LOG"; then
    fail "$kind answered 412 (a precondition the client sent failed)"
fi
if [ "$kind" = python ]; then
    # No entity tags: nothing to resume, the file is fetched whole again.
    [ "$(large_file_lines pkg2 | grep -c '"GET .* 200 range="-"')" -ge 2 ] &&
        pass "without entity tags the killed transfer started again whole" ||
        fail "the large file was not fetched whole again"
else
    expect_ranged_resume pkg2 strong
fi

if [ "$kind" != python ]; then
    echo "== $kind: Cache-Control as the rules say"
    check_cache_control update_check/update_info.php 200 "public, max-age=60, no-transform"
    check_cache_control SJSM/play.gif 200 "public, max-age=60, no-transform"
    check_cache_control pkg2/data/charts.bin.gz 200 "public, max-age=31536000, immutable, no-transform"
    check_cache_control pkg2/file.lst.minisig 200 "public, max-age=31536000, immutable, no-transform"
    check_cache_control pkg2/data/missing.gz 404 ""
fi

if [ "$kind" = apache ]; then
    echo "== apache: mod_deflate is on, the rules keep the answer as it is"
    # A cache in front asks for gzip; compressed on the fly the answer would
    # get another tag and lose its ranges.
    headers=$(curl --cacert "$CA" --http1.1 -sS -D - -o /dev/null -H 'Accept-Encoding: gzip' \
        "${base}update_check/update_info.php" | tr -d '\r')
    if echo "$headers" | grep -qi '^content-encoding:'; then
        fail "the answer was compressed on the fly: $(echo "$headers" | grep -i -e '^content-encoding' -e '^etag' | tr '\n' ' ')"
    else
        pass "the answer is served as it is to a client that asks for gzip ($(echo "$headers" | grep -i '^etag'))"
    fi

    echo "== apache: version 3 updated within the second of publishing (weak entity tags)"
    publish 3 "$site" "$base" || servers_done
    # Apache tags a file weak while it is less than a second old; a clock
    # ahead of the requests keeps that so for the killed and the resumed run.
    age_package "$site/pkg3" 120
    kill_midway "$client"
    status=0
    update_client "$client" || status=$?
    [ "$status" = 0 ] && pass "the update after the kill ended with status 0" ||
        fail "the update after the kill ended with status $status"
    expect_release 3 "$client"
    flush_access_log
    echo "-- the large file in apache's access log:"
    large_file_lines pkg3 | sed 's/^/   /'
    [ "$(large_file_lines pkg3 | grep -c 'etag=W/')" -ge 2 ] &&
        pass "apache answered with weak entity tags" || fail "apache sent no weak entity tags"
    if grep -F '/pkg3/' "$ACCESS_LOG" | grep -q 'if-match="W/'; then
        fail "the client sent a weak entity tag in If-Match"
    fi
    expect_ranged_resume pkg3 none
    if grep -qE '" 412 ' "$ACCESS_LOG"; then
        fail "apache answered 412"
    else
        pass "apache answered no 412"
    fi
fi

if [ "$kind" = lighttpd ]; then
    echo "== lighttpd with Debian's defaults and without the rules: the answer is refused"
    port2=$(free_port)
    start_server lighttpd "$site" "$port2" none || servers_done
    status=0
    install_client "https://localhost:$port2/" "$WORK/refused" >/dev/null 2>&1 || status=$?
    out=$(client_output "$WORK/refused")
    flush_access_log
    grep -F '/update_check/update_info.php' "$ACCESS_LOG" | grep -q '" 403 ' ||
        fail "lighttpd without the rules did not refuse the answer with 403"
    [ "$status" = 25 ] && pass "the install ended with status 25 (server refusal)" ||
        fail "the install ended with status $status, not 25"
    # The run's language is English (LC_ALL=C.UTF-8).
    if grep -qF 'HTTP server return other than 200.' "$out" && ! grep -qF 'Network communication error' "$out"; then
        pass "the terminal says HTTP server return other than 200."
    else
        fail "the terminal did not say HTTP server return other than 200. (only):"
        sed 's/^/   /' "$out"
    fi
fi

servers_done
