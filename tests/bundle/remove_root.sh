#!/usr/bin/env bash
# remove_root.sh DIR: ends the processes still running inside the root DIR
# (their root directory is DIR), unmounts whatever is mounted at or below DIR
# (deepest first), then removes DIR without crossing into another file
# system, so a mount left behind is never emptied.
dir=$1
[ -d "$dir" ] || exit 0
dir=$(realpath "$dir")
inside() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$dir" ] && echo "${p#/proc/}"
    done
}
pids=$(inside)
if [ -n "$pids" ]; then
    kill $pids 2>/dev/null
    for _ in $(seq 1 50); do [ -z "$(inside)" ] && break; sleep 0.1; done
    pids=$(inside)
    [ -z "$pids" ] || kill -9 $pids 2>/dev/null
fi
awk -v d="$dir" '$2 == d || index($2, d "/") == 1 {print $2}' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
rm -rf --one-file-system "$dir"
