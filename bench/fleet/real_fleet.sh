#!/usr/bin/env bash
# A staged rollout, a halt and a resume over a fleet of real installations:
# the vexa program updating through the nginx edge of the server tests, each
# installation with an identity of its own.
#   bench/fleet/run.sh --real [installations]   (default 50; build first)
# Exits non-zero when a phase's rule breaks: a share far from the binomial
# expectation, an installation whose bucket and outcome disagree, anyone
# taking version 2 while it is halted, anyone going back from version 2.
set -uo pipefail
count=${1:-50}
if ! [[ "$count" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: bench/fleet/run.sh --real [installations]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# Small releases: the figures are about who takes what, not transfer speed.
# shellcheck disable=SC2034  # read by lib.sh
BIG_FILE_BYTES=$((64 * 1024))
# shellcheck source=tests/servers/lib.sh
source "$here/../../tests/servers/lib.sh"
# shellcheck source=tests/servers/edge_lib.sh
source "$here/../../tests/servers/edge_lib.sh"
servers_init || exit 1

max_age=2
share=20
parallel=4
site=$WORK/site
answer=update_check/update_info.php
statement=update_check/rollout-2.txt
EDGE_PORT=$(free_port)
publish 1 "$site" "https://localhost:$EDGE_PORT/" --answer-max-age "$max_age" || servers_done
if ! start_origin "$site" || ! start_edge "$ORIGIN_PORT" "$EDGE_PORT"; then servers_done; fi

# One installation, copied: the identity is drawn at the first update, so
# each copy draws its own (checked below).
install_client "$EDGE_URL" "$WORK/template" >/dev/null || { fail "the first installation failed"; servers_done; }
for k in $(seq 1 "$count"); do
    mkdir -p "$WORK/fleet/$k"
    cp -a "$WORK/template/VEXA" "$WORK/template/check-url" "$WORK/fleet/$k/"
    rm -f "$WORK/fleet/$k/VEXA/.vexa-identity"
done

# Every installation's update once, a few at a time; each run's status and
# output stay in its logs/ folder.
run_fleet() {
    local k running=0
    for k in $(seq 1 "$count"); do
        update_client "$WORK/fleet/$k" >/dev/null 2>&1 &
        running=$((running + 1))
        if [ "$running" -ge "$parallel" ]; then
            wait -n
            running=$((running - 1))
        fi
    done
    wait
}
held() { sed -n 's/^version=//p' "$WORK/fleet/$1/VEXA/file.lst"; }
last_run() { cat "$WORK/fleet/$1/logs/last"; }

# Polls the edge until PATH's body has a line matching the regular expression.
# Checks the last run of every installation ended well and holds what the
# phase allows; fills took[] (1: holds version 2).
took=()
went_back=0
halted_new=0
check_phase() {
    local phase=$1 k v
    for k in $(seq 1 "$count"); do
        [ "$(cat "$(last_run "$k")/status")" = 0 ] ||
            fail "$phase: installation $k's update ended with $(cat "$(last_run "$k")/status")"
        v=$(held "$k")
        case "$phase:${took[$k]:-0}:$v" in
            *:0:1 | *:1:2 | staged:0:2 | resumed:0:2) ;;
            *:1:*)
                went_back=$((went_back + 1))
                fail "$phase: installation $k went back from version 2 to ${v:-nothing}"
                ;;
            halted:0:2)
                halted_new=$((halted_new + 1))
                fail "halted: installation $k took version 2"
                ;;
            *) fail "$phase: installation $k holds version ${v:-nothing}" ;;
        esac
        [ "$v" = 2 ] && took[k]=1
    done
}
count_took() {
    local k n=0
    for k in $(seq 1 "$count"); do [ "${took[$k]:-0}" = 1 ] && n=$((n + 1)); done
    echo "$n"
}

# --- version 2 to 20% ---------------------------------------------------------------
publish 2 "$site" "$EDGE_URL" --answer-max-age "$max_age" --rollout "$share%" || servers_done
wait_for "$EDGE_URL$answer" TargetVersion=2 || servers_done
t=$SECONDS
run_fleet
staged_time=$((SECONDS - t))
check_phase staged
staged=$(count_took)
# Each taker's bucket is below the share, every other's not; the program says
# which in its log.
for k in $(seq 1 "$count"); do
    line=$(grep -h -m1 -E 'Release version 2 (offered|withheld): rollout share' "$(last_run "$k")"/updater_log_info.*.log)
    bucket=$(sed -n "s/.*this installation's bucket \([0-9.]*\).*/\1/p" <<<"$line")
    if [ -z "$bucket" ]; then
        fail "staged: installation $k's log names no rollout bucket"
    elif awk -v b="$bucket" -v s="$share" -v t="${took[$k]:-0}" 'BEGIN { exit !((b < s) != (t == 1)) }'; then
        fail "staged: installation $k at bucket $bucket $([ "${took[$k]:-0}" = 1 ] && echo took || echo "did not take") version 2"
    fi
done
identities=$(cat "$WORK"/fleet/*/VEXA/.vexa-identity 2>/dev/null | sort -u | grep -cE '^[0-9a-f]{32}$')
[ "$identities" = "$count" ] || fail "staged: $identities distinct identities among $count installations"
# Independent draws: binomial; more than 4 standard deviations off means the
# rule is not what it says (by chance about 1 in 10,000 for 50).
read -r mean sd <<<"$(awk -v n="$count" -v p="$share" 'BEGIN { p /= 100; printf "%.1f %.1f", n * p, sqrt(n * p * (1 - p)) }')"
awk -v k="$staged" -v m="$mean" -v s="$sd" 'BEGIN { d = k - m; exit !(d * d > 16 * s * s) }' &&
    fail "staged: $staged of $count took version 2, expected $mean ± $sd"

# --- halted -------------------------------------------------------------------------
"$PUBLISH" --site "$site" --sign-key "$RELEASE_KEY" --version 2 --halt >/dev/null || fail "--halt failed"
chmod -R a+rX "$site"
sleep "$max_age"
wait_for "$EDGE_URL$answer" TargetVersion=1 || servers_done
t=$SECONDS
run_fleet
halted_time=$((SECONDS - t))
check_phase halted
halted=$(count_took)

# --- resumed, to everyone ---------------------------------------------------------------
"$PUBLISH" --site "$site" --sign-key "$RELEASE_KEY" --version 2 --resume >/dev/null || fail "--resume failed"
"$PUBLISH" --site "$site" --sign-key "$RELEASE_KEY" --version 2 --rollout-percent 100 >/dev/null ||
    fail "--rollout-percent 100 failed"
chmod -R a+rX "$site"
if ! wait_for "$EDGE_URL$answer" TargetVersion=2 || ! wait_for "$EDGE_URL$statement" ' halted=0 schedule=100(\.0+)?%$' -E; then
    servers_done
fi
t=$SECONDS
run_fleet
resumed_time=$((SECONDS - t))
check_phase resumed
resumed=$(count_took)
for k in $(seq 1 "$count"); do
    cmp -s "$WORK/releases/2/data/charts.bin" "$WORK/fleet/$k/VEXA/data/charts.bin" ||
        fail "resumed: installation $k's data/charts.bin is not version 2's"
done

awk -v n="$count" -v p="$share" -v m="$mean" -v s="$sd" -v a="$staged" -v b="$halted" -v c="$resumed" \
    -v ta="$staged_time" -v tb="$halted_time" -v tc="$resumed_time" -v age="$max_age" \
    -v par="$parallel" -v hn="$halted_new" -v wb="$went_back" 'BEGIN {
    printf "%d installations through the nginx edge (answer lifetime %d s), %d at a time\n", n, age, par
    printf "  %-22s %12s %10s %16s %8s\n", "phase", "hold v2", "share", "expected", "run"
    printf "  %-22s %8d/%-3d %9.1f%% %9.1f ± %-4.1f %7ds\n", "v2 at " p "%", a, n, 100 * a / n, m, s, ta
    printf "  %-22s %8d/%-3d %9.1f%% %16s %7ds\n", "v2 halted", b, n, 100 * b / n, a " (no new)", tb
    printf "  %-22s %8d/%-3d %9.1f%% %16s %7ds\n", "resumed at 100%", c, n, 100 * c / n, n, tc
    printf "  took v2 while halted: %d; went back from v2: %d (both must be 0)\n", hn, wb
}'
servers_done
