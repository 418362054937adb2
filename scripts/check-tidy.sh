#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the product and tool
# sources, as the build compiles them (its compile_commands.json), in
# parallel; fails on any finding. Tests, benchmarks and fuzz targets are not
# checked. Needs a configured build (scripts/build.sh), nothing built.
#   scripts/check-tidy.sh [source ...]    default: every product and tool source
# VEXA_BUILD_DIR: the build folder (default build); VEXA_TIDY_JOBS: parallel
# runs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VEXA_BUILD_DIR:-build}
jobs=${VEXA_TIDY_JOBS:-$(nproc)}
folders=(logging transfer update startup platform session console controls windows app tools)

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
    echo "check-tidy: clang-tidy is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
fi
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
    echo "check-tidy: no $db: configure the build first (scripts/build.sh)" >&2
    exit 2
fi

if [ $# -gt 0 ]; then
    sources=("$@")
else
    mapfile -t sources < <(python3 - "$db" "$root" "${folders[@]}" <<'EOF'
import json, os, sys
db, root, folders = sys.argv[1], sys.argv[2], set(sys.argv[3:])
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in folders and rel not in seen:
        seen.add(rel)
        print(rel)
EOF
    )
fi
if [ ${#sources[@]} -eq 0 ]; then
    echo "check-tidy: no product source in $db" >&2
    exit 2
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Only the project's own headers count, anchored at this source tree.
# shellcheck disable=SC2001  # a bracket expression, not a plain replacement
filter="^$(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<< "$root")/($(IFS='|' && echo "${folders[*]}"))/"
start=$(date +%s)
rc=0
printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -n 1 "$tidy" -p "$build" --quiet --header-filter="$filter" > "$out" 2>&1 || rc=$?
seconds=$(($(date +%s) - start))

# A header's finding is reported by every source that includes it: once is enough.
findings=$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' "$out" | sed -e "s#^$root/##" -e "s/,-warnings-as-errors\]/]/" | sort -u || true)
echo "check-tidy: $(basename "$tidy") on ${#sources[@]} sources of ${folders[*]} ($jobs at once, ${seconds} s)"
if [ -n "$findings" ]; then
    echo "$findings"
    echo "check-tidy: $(wc -l <<< "$findings") finding(s) (clang-tidy -p $build <file> shows each in context)"
    exit 1
fi
if [ "$rc" -ne 0 ]; then
    echo "check-tidy: clang-tidy failed (status $rc):"
    grep -vE '^(Suppressed [0-9]+ warnings|Use -header-filter|[0-9]+ warnings? (and [0-9]+ errors? )?generated)' "$out" || true
    exit 1
fi
echo "check-tidy: no finding"
