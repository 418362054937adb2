#!/usr/bin/env bash
# Publishing under load: clients install and update through the CDN edge,
# several at a time, while vexa-publish publishes the next version halfway
# through. Every run must succeed and leave one whole release (1 or 2, never
# a mix); every package file leaves the origin at most once.
#   VEXA_LOAD_CLIENTS  installations (default 50), each installed once and
#                      updated three times: 4 runs per client
#   VEXA_LOAD_PARALLEL runs at a time (default 8)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Small releases: the load is in the number of runs, not in bytes.
BIG_FILE_BYTES=${BIG_FILE_BYTES:-$((1024 * 1024))}
source "$here/lib.sh"
source "$here/edge_lib.sh"
servers_init || exit 1
# The program as a maker ships it, without its debug information (18 MB
# less to fetch, unpack and hash in every install).
strip -o "$WORK/vexa" "$VEXA" && VEXA=$WORK/vexa || { fail "strip failed"; servers_done; }

clients=${VEXA_LOAD_CLIENTS:-50}
parallel=${VEXA_LOAD_PARALLEL:-8}
runs_per_client=4
total=$((clients * runs_per_client))

# Each client is a machine of its own: its program runs in a PID namespace of
# its own, so that one client's application, started after its update, is not
# "running" for another client's install on this shared machine.
own_machine=(unshare --pid --fork --mount-proc)
[ "$(id -u)" = 0 ] || own_machine=(unshare --map-root-user --pid --fork --mount-proc)
"${own_machine[@]}" true || { fail "cannot run a client in a PID namespace of its own"; servers_done; }

# The digests of release N's files: the per-run check of a whole release
# (expect_release's byte-for-byte check in one process, cheap under load).
release_digests() {
    (cd "$WORK/releases/$1" && find . -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
        > "$WORK/releases/$1.md5"
}

site=$WORK/site
EDGE_PORT=$(free_port)
# The answer lives 2 s, so that version 2 reaches clients during the run.
publish 1 "$site" "https://localhost:$EDGE_PORT/" --answer-max-age 2 || servers_done
start_origin "$site" && start_edge "$ORIGIN_PORT" "$EDGE_PORT" || servers_done
make_release 2 "$WORK/releases/2" && release_digests 1 && release_digests 2 ||
    { fail "releases not made"; servers_done; }
check_url=${EDGE_URL}update_check/update_info.php

# One run of client C (install or update); appends "C KIND STATUS VERSION
# START END" (nanoseconds) to $WORK/runs and checks the installation holds
# one whole release.
client_run() {
    local c=$1 kind=$2 home=$WORK/clients/$1 run status=0 program args=() version start
    start=$(date +%s%N)
    run=$home/logs/$kind.$start
    mkdir -p "$run"
    if [ "$kind" = install ]; then
        program=$run/vexa_setup
        cp "$VEXA" "$program"
        args=(--dir="$home/" --accept-agreement --trust-root="$THUMBPRINT")
    else
        program=$home/VEXA/KX.exe
    fi
    (cd "$run" && VEXA_UPDATE_CHECK_URL=$check_url exec "${own_machine[@]}" "$program" "${args[@]}" \
        </dev/null >"$run/console.txt" 2>&1) || status=$?
    version=$(sed -n 's/^version=//p' "$home/VEXA/file.lst" 2>/dev/null)
    echo "$c $kind $status ${version:-none} $start $(date +%s%N)" >> "$WORK/runs"
    if [ "$status" != 0 ]; then
        fail "client $c: $kind ended with status $status ($(tail -n 2 "$run/console.txt" | tr '\n' ' '))"
    elif ! [ -f "$WORK/releases/$version.md5" ] ||
        ! (cd "$home/VEXA" && md5sum --check --quiet --strict "$WORK/releases/$version.md5") \
            >"$run/check.txt" 2>&1; then
        fail "client $c: after its $kind the installation is not release ${version:-none} ($(head -n 3 "$run/check.txt" | tr '\n' ' '))"
    fi
}

# Runs go on while version 2 is published; the last quarter waits until it
# is out and the old answer has expired at the edge, so that a machine
# quick enough to finish the second half during the publishing still sees
# version 2 reach clients.
await_publication() {
    local i=0
    [ "$(grep -c . "$WORK/runs")" -lt $((total * 3 / 4)) ] && return
    while [ ! -e "$WORK/published" ] && [ $i -lt 1200 ]; do
        sleep 0.05
        i=$((i + 1))
    done
}

# Worker W runs clients W, W+P, W+2P... one after the other, each through
# its install and updates.
worker() {
    local c r
    for ((c = $1; c < clients; c += parallel)); do
        await_publication
        client_run "$c" install
        for ((r = 1; r < runs_per_client; r++)); do
            await_publication
            client_run "$c" update
        done
    done
}

# Publishes version 2 once half of the runs are done.
publisher() {
    while [ "$(grep -c . "$WORK/runs")" -lt $((total / 2)) ]; do sleep 0.05; done
    echo "publishing version 2 after $(grep -c . "$WORK/runs") runs"
    publish 2 "$site" "$EDGE_URL" --answer-max-age 2 || return 1
    sleep 2.5  # the old answer's lifetime at the edge
    : > "$WORK/published"
}

mkdir -p "$WORK/clients"
: > "$WORK/runs"
start=$SECONDS
publisher &
publisher_pid=$!
pids=()
for ((w = 0; w < parallel && w < clients; w++)); do
    worker "$w" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
wait "$publisher_pid" || fail "publishing version 2 failed"
elapsed=$((SECONDS - start))

runs=$(grep -c . "$WORK/runs")
[ "$runs" = "$total" ] || fail "$runs runs recorded of $total"
at1=$(awk '$3 == 0 && $4 == 1' "$WORK/runs" | wc -l)
at2=$(awk '$3 == 0 && $4 == 2' "$WORK/runs" | wc -l)
[ "$at2" -gt 0 ] && pass "version 2 reached clients during the run" ||
    fail "no run ended with version 2"
# Once one run has ended with version 2 the edge has given out the new answer;
# it never goes back, so every run started later ends with version 2.
late=$(awk '$4 == 2 && (t == "" || $6 < t) { t = $6 } { r[NR] = $0 }
            END { for (i in r) { split(r[i], f, " "); if (t != "" && f[5] > t && f[4] != 2) print f[1], f[2] } }' \
    "$WORK/runs")
[ -z "$late" ] && pass "no run started after version 2 was out ended elsewhere" ||
    fail "runs started after version 2 was out ended with another version: $(echo $late)"
failed=$(awk '$3 != 0' "$WORK/runs" | wc -l)
[ "$failed" = 0 ] && pass "every run ended with status 0 and one whole release"
again=$(origin_refetches)
[ -z "$again" ] && pass "every package file left the origin at most once" ||
    fail "package files fetched from the origin more than once: $(echo $again)"

echo "client runs: $runs ($clients clients, $parallel at a time, ${elapsed}s)," \
    "ending at version 1: $at1, at version 2: $at2; failed runs: $failed"
echo "${EDGE_KIND:-nginx} edge: $(edge_figures)"
servers_done
