#!/usr/bin/env bash
# Clients behind a CDN edge (tools/servers/edge/): nginx with proxy_cache, or
# with the argument "varnish" Varnish behind hitch, in front of an nginx
# origin that serves the site with the cache rules vexa-publish wrote. The edge must keep what the origin's Cache-Control says
# (the answer briefly, packages for good), keep entity tags strong, answer
# ranges whether the object is cached yet or not, never keep a refusal, and
# spare the origin: every package file leaves it at most once.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/edge_lib.sh"
EDGE_KIND=${1:-nginx}
servers_init || exit 1

site=$WORK/site
EDGE_PORT=$(free_port)
# A short-lived answer, so that version 2 reaches the clients within seconds.
publish 1 "$site" "https://localhost:$EDGE_PORT/" --answer-max-age 2 || servers_done
start_origin "$site" && start_edge "$ORIGIN_PORT" "$EDGE_PORT" || servers_done
origin_url=https://localhost:$ORIGIN_PORT/

# --- headers, ranges and refusals through the edge ---------------------------
answer_cc=$(edge_curl -D- -o /dev/null "${EDGE_URL}update_check/update_info.php" | tr -d '\r' |
    sed -n 's/^[Cc]ache-[Cc]ontrol: //p')
[ "$answer_cc" = "public, max-age=2, no-transform" ] && pass "the answer keeps the origin's Cache-Control" ||
    fail "the answer's Cache-Control through the edge: '$answer_cc'"

# The plain form, which clients do not fetch: the installs below then ask
# for the .gz forms all at once while none is cached.
big=pkg1/data/charts.bin
origin_tag=$(curl -sS --cacert "$CA" -I "$origin_url$big" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
[[ "$origin_tag" == \"* ]] || fail "the origin gives no strong entity tag: '$origin_tag'"
# The same range before the object is cached and after; then the resume a
# client makes, with If-Match, right and wrong ("*": any X-Cache).
#   name            extra header                   status  X-Cache
cases=(
    "not-cached     -                               206     MISS"
    "cached         -                               206     HIT"
    "if-match       If-Match:$origin_tag            206     HIT"
    "wrong-tag      If-Match:\"other\"              412     *"
)
for c in "${cases[@]}"; do
    read -r name header want_status want_cache <<<"$c"
    args=(-r 1000000-1000999 -D "$WORK/h.$name" -o "$WORK/b.$name" -w '%{http_code}')
    [ "$header" != - ] && args+=(-H "${header/:/: }")
    status=$(edge_curl "${args[@]}" "$EDGE_URL$big")
    tag=$(tr -d '\r' <"$WORK/h.$name" | sed -n 's/^[Ee][Tt]ag: //p')
    cache=$(tr -d '\r' <"$WORK/h.$name" | sed -n 's/^[Xx]-[Cc]ache: //p')
    if [ "$status" != "$want_status" ] || [[ "$cache" != $want_cache ]]; then
        fail "range $name: status $status cache $cache (want $want_status $want_cache)"
    elif [ "$status" = 206 ] && { [ "$tag" != "$origin_tag" ] ||
        ! cmp -s "$WORK/b.$name" <(tail -c +1000001 "$site/$big" | head -c 1000); }; then
        fail "range $name: entity tag '$tag' (origin '$origin_tag') or bytes differ"
    else
        pass "range $name: $status, cache $cache"
    fi
done

# A file asked for before it is published is refused, and the refusal kept
# a few seconds at most: it is found soon after it is published.
for i in 1 2; do
    early=$(edge_curl -D "$WORK/h.early" -o /dev/null -w '%{http_code}' "${EDGE_URL}pkg2/file.lst")
    [ "$early" = 404 ] || fail "pkg2/file.lst before publishing: $early"
done
grep -qi '^X-Cache: HIT' "$WORK/h.early" || fail "the edge did not keep the missing file's 404 at all"

# --- clients ------------------------------------------------------------------
clients=(c0 c1 c2 c3 c4 c5)
# Runs "FUNCTION URL-or-nothing" for every client at once; fails per client.
all_clients() {
    local fn=$1 pids=() i
    shift
    for i in "${clients[@]}"; do
        "$fn" "$@" "$WORK/$i" >/dev/null 2>"$WORK/$i.err" &
        pids+=($!)
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || { st=$?; cat "$WORK/${clients[$i]}.err"; fail "$fn of ${clients[$i]} ended with $st"; }
    done
}
all_clients install_client "$EDGE_URL"
expect_release 1 "$WORK/c0"

publish 2 "$site" "$EDGE_URL" --answer-max-age 2 || servers_done
wait_for "${EDGE_URL}pkg2/file.lst" version=2 &&
    pass "a 404 kept briefly: pkg2/file.lst is found once published"
wait_for "${EDGE_URL}update_check/update_info.php" TargetVersion=2 &&
    pass "the edge offers version 2 once the answer's 2 s are over"

kill_midway "$WORK/c0"
update_client "$WORK/c0" || fail "the update after the kill ended with $?"
expect_release 2 "$WORK/c0"
grep -E '"GET /pkg2/data/charts\.bin(\.gz)? HTTP/2(\.0)?" 206 .* range=bytes=[1-9][0-9]*- if_match=\\?"' "$EDGE_LOG" >/dev/null &&
    pass "the killed transfer resumed through the edge over HTTP/2 (ranged GET with If-Match, 206)" ||
    fail "no resumed ranged transfer with If-Match over HTTP/2 at the edge"

# Each of these has its own user logged in (as the application records it):
# the version check names the user, yet all share the edge's one answer.
clients=(c1 c2 c3 c4 c5)
for i in "${clients[@]}"; do
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<Configs>\n  <CurLoginInUserName Username="%s"/>\n</Configs>\n' \
        "$i" > "$WORK/$i/VEXA/custom.xml"
done
all_clients update_client
for i in "${clients[@]}"; do expect_release 2 "$WORK/$i"; done
shared=$(grep -ciE 'update_info\.php\?[^ ]*uid=c[1-5] .* cache=(HIT|UPDATING) ' "$EDGE_LOG")
[ "$shared" -gt 0 ] && pass "users' version checks answered from the edge's one copy ($shared of 5)" ||
    fail "no user's version check was answered from the edge's cache"

# --- a halt through the edge ----------------------------------------------------
# Version 3 goes to everyone; version 4 is halted the moment the edge holds
# its answer. Within one answer lifetime the edge must stop offering 4: its
# answer (then offering 3) or 4's rollout statement (halted) expires.
publish 3 "$site" "$EDGE_URL" --answer-max-age 2 --rollout 100% || servers_done
wait_for "${EDGE_URL}update_check/update_info.php" TargetVersion=3
update_client "$WORK/c1" || fail "the update to version 3 ended with $?"
expect_release 3 "$WORK/c1"
publish 4 "$site" "$EDGE_URL" --answer-max-age 2 || servers_done
# The halt may come within the second of the publishing: the origin's entity
# tag is the file's second and size, so the publisher gives every changed
# answer a later second, or the nginx edge's revalidation would keep 4.
wait_for "${EDGE_URL}update_check/update_info.php" TargetVersion=4 &&
    edge_curl -o /dev/null "${EDGE_URL}update_check/rollout-4.txt"
start=$(date +%s%N)
"$PUBLISH" --site "$site" --sign-key "$RELEASE_KEY" --version 4 --halt >/dev/null || fail "--halt failed"
chmod -R a+rX "$site"
halt_ms=
while [ $(($(date +%s%N) - start)) -lt 30000000000 ]; do
    if ! edge_curl "${EDGE_URL}update_check/update_info.php" | tr -d '\r' | grep -qx TargetVersion=4 ||
        edge_curl "${EDGE_URL}update_check/rollout-4.txt" | grep -q ' halted=1 '; then
        halt_ms=$((($(date +%s%N) - start) / 1000000))
        break
    fi
    sleep 0.05
done
if [ -z "$halt_ms" ]; then
    fail "the edge still offers the halted version 4 after 30 s"
elif [ "$halt_ms" -gt 4000 ]; then
    fail "the halt reached clients through the edge only after $halt_ms ms (answer lifetime 2 s)"
else
    pass "halt reached clients through the edge after $((halt_ms / 1000)).$((halt_ms % 1000 / 100)) s (answer lifetime 2 s)"
fi
# An installation of version 2 now takes 3, the newest not halted.
update_client "$WORK/c2" || fail "the update during the halt ended with $?"
expect_release 3 "$WORK/c2"
"$PUBLISH" --site "$site" --sign-key "$RELEASE_KEY" --version 4 --resume >/dev/null || fail "--resume failed"
chmod -R a+rX "$site"
wait_for "${EDGE_URL}update_check/update_info.php" TargetVersion=4
update_client "$WORK/c2" || fail "the update after the resume ended with $?"
expect_release 4 "$WORK/c2" && pass "once resumed, version 4 is taken through the edge"

# --- the origin was spared ------------------------------------------------------
again=$(origin_refetches)
[ -z "$again" ] && pass "every package file left the origin at most once" ||
    fail "package files fetched from the origin more than once: $(echo $again)"
echo "6 clients, 16 runs (one killed): $(edge_figures)"
servers_done
