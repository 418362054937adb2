#!/usr/bin/env bash
# Replicated upload: a site published locally reaches the served copy through
# tools/publish/upload.sh (rclone) in two phases. Between them clients still
# see the old version whole; the answer never arrives before its package.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
source "$here/edge_lib.sh"
servers_init || exit 1

local_site=$WORK/local-site
replica=$WORK/replica
log=$WORK/rclone.log
mkdir -p "$replica"
chmod 755 "$replica"
# No rclone configuration is needed for local folders.
export RCLONE_CONFIG=$WORK/rclone.conf VEXA_PUBLISH=$PUBLISH
: > "$RCLONE_CONFIG"
upload() { "$ROOT/tools/publish/upload.sh" "$@" -v --log-file "$log" >/dev/null 2>>"$WORK/upload.err"; }
served_version() { edge_curl "${BASE_URL}update_check/update_info.php" | tr -d '\r' | sed -n 's/^TargetVersion=//p'; }

port=$(free_port)
publish 1 "$local_site" "https://localhost:$port/" || servers_done
start_server nginx-rules "$replica" "$port" "$local_site-server-rules" || servers_done
upload "$local_site" "$replica" || fail "uploading version 1 failed"
install_client "$BASE_URL" "$WORK/c1" >/dev/null || fail "install of version 1 ended with $?"
expect_release 1 "$WORK/c1"

publish 2 "$local_site" "$BASE_URL" || servers_done
# The answer alone, before its package: refused, nothing changes.
upload --phase 2 "$local_site" "$replica" && fail "phase 2 uploaded an answer whose package is missing"
[ "$(served_version)" = 1 ] || fail "the served answer changed before its package was uploaded"

upload --phase 1 "$local_site" "$replica" || fail "phase 1 of version 2 failed"
[ -f "$replica/pkg2/file.lst" ] || fail "phase 1 left pkg2 out"
[ "$(served_version)" = 1 ] && pass "after phase 1 the answer still offers version 1" ||
    fail "after phase 1 the answer offers version $(served_version)"
update_client "$WORK/c1" || fail "the update between the phases ended with $?"
expect_release 1 "$WORK/c1"

mark=$(grep -c . "$log")
upload --phase 2 "$local_site" "$replica" || fail "phase 2 of version 2 failed"
update_client "$WORK/c1" || fail "the update after phase 2 ended with $?"
expect_release 2 "$WORK/c1"

# rclone's own record: every pkg2 file copied before the answer was.
last_package=$(grep -n 'INFO  : pkg2/.*: Copied' "$log" | tail -n 1 | cut -d: -f1)
answer_v2=$(awk -v m="$mark" 'NR > m && /update_info\.php: Copied/ { print NR; exit }' "$log")
if [ -n "$last_package" ] && [ -n "$answer_v2" ] && [ "$last_package" -lt "$answer_v2" ]; then
    pass "rclone's log: last pkg2 file at line $last_package, version 2's answer at line $answer_v2"
else
    fail "rclone's log does not show pkg2 before the answer (pkg2 up to line ${last_package:-none}, answer at ${answer_v2:-none})"
fi
servers_done
