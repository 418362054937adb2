#!/usr/bin/env bash
# Uploads a published Vexa site to replicated storage with rclone, in the
# order clients rely on: everything the version answer may point at first,
# the answer last, so that no client is ever sent to a package that is not
# there yet.
#
#   tools/publish/upload.sh [--phase 1|2] SITE DEST [rclone options...]
#
# SITE is the folder vexa-publish wrote, DEST any rclone destination
# ("remote:bucket/path", or a local folder). The order comes from
# `vexa-publish --site SITE --print-upload-order`:
#   phase 1  the lines "1 <path>": package folders (rclone --immutable: a
#            package once uploaded never changes, since clients and caches
#            keep it for good), pictures, the key statement
#   phase 2  the line "2 update_check/update_info.php": first checks that
#            DEST holds the answer's package complete and identical (else
#            refuses), then replaces the answer: one upload to a remote
#            (object storage replaces an object whole), written beside and
#            renamed over the old one in a local folder (a web server serving
#            it never reads a half-written or missing answer)
# Without --phase both run, phase 2 only after phase 1 succeeded. Nothing is
# ever deleted at DEST: clients may still be fetching older versions.
# The rclone options (e.g. -v --log-file FILE) go to every rclone call.
# VEXA_PUBLISH names vexa-publish (default: on PATH, else the build's).
set -euo pipefail

usage() {
    echo "usage: $0 [--phase 1|2] SITE DEST [rclone options...]" >&2
    exit 2
}

phases="1 2"
if [ "${1:-}" = --phase ]; then
    case "${2:-}" in 1 | 2) phases=$2 ;; *) usage ;; esac
    shift 2
fi
[ $# -ge 2 ] || usage
site=${1%/}
dest=${2%/}
shift 2
rclone_opts=("$@")
[ -f "$site/update_check/update_info.php" ] || { echo "upload: $site is not a published site" >&2; exit 1; }

root=$(cd "$(dirname "$0")/../.." && pwd)
publish=${VEXA_PUBLISH:-$(command -v vexa-publish || echo "$root/${VEXA_BUILD_DIR:-build}/tools/publish/vexa-publish")}
order=$("$publish" --site "$site" --print-upload-order)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rclone filter rule taking PATH (its glob characters escaped), and for a
# folder ("name/") everything in it.
rule() {
    local glob
    glob=$(printf '%s' "$1" | sed -e 's/[][\\*?{}]/\\&/g')
    [ "${1%/}" = "$1" ] || glob="$glob**"
    printf '+ /%s\n' "$glob"
}

phase1() {
    local phase path
    : > "$work/packages"
    : > "$work/others"
    while read -r phase path; do
        [ "$phase" = 1 ] || continue
        if [ "${path%/}" != "$path" ] && [ -f "$site/${path}file.lst" ]; then
            rule "$path" >> "$work/packages"
        else
            rule "$path" >> "$work/others"
        fi
    done <<< "$order"
    local list
    for list in packages others; do
        [ -s "$work/$list" ] || continue
        echo "- **" >> "$work/$list"
        local extra=()
        [ "$list" = packages ] && extra=(--immutable)
        rclone copy "$site" "$dest" --filter-from "$work/$list" "${extra[@]}" "${rclone_opts[@]}"
    done
}

phase2() {
    local answer=update_check/update_info.php package
    grep -qx "2 $answer" <<< "$order" || { echo "upload: unexpected upload order" >&2; exit 1; }
    package=$(tr -d '\r' < "$site/$answer" | sed -n 's/^PackageDir=//p')
    [ -n "$package" ] && [ -f "$site/$package/file.lst" ] ||
        { echo "upload: the answer names no published package" >&2; exit 1; }
    if ! rclone check "$site/$package" "$dest/$package" --one-way "${rclone_opts[@]}"; then
        echo "upload: $dest does not hold $package complete: the answer is not uploaded (run phase 1)" >&2
        exit 1
    fi
    if [[ "$dest" =~ ^:?[^/:]+: ]]; then
        # A remote: object storage replaces an object whole with one upload.
        rclone copyto "$site/$answer" "$dest/$answer" "${rclone_opts[@]}"
    else
        # A local folder, served as it is: rclone would rewrite the answer in
        # place (moveto deletes it first), so it is written beside and renamed.
        rclone copyto "$site/$answer" "$dest/update_check/.update_info.php.upload" "${rclone_opts[@]}"
        mv -f "$dest/update_check/.update_info.php.upload" "$dest/$answer"
    fi
}

for p in $phases; do
    "phase$p"
    echo "upload: phase $p done ($dest)"
done
