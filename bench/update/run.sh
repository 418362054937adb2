#!/usr/bin/env bash
# Update of a generated package from nginx on 127.0.0.1 by the engine,
# against a baseline that fetches the same changed files with one curl
# process (one connection), unpacks them with gzip -d and checks them with
# md5sum. Verification stays on for both (a throwaway CA).
# The installation is as users have it: the check that each start of the
# application makes has run on it once (its digest record is in place). The
# same update of a copy without the record (files put there by other means)
# is timed too.
#   bench/update/run.sh [files] [MiB] [changed-percent]   (default 2000 500 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
files=${1:-2000}
mib=${2:-500}
percent=${3:-10}
scripts/build.sh --target update_bench --target package_gen >/dev/null
build=$(realpath "${VEXA_BUILD_DIR:-build}")
work=$(mktemp -d /tmp/vexa-update-bench.XXXXXX)
cleanup() { tools/nginx/nginx-serve.sh stop "$work/nginx" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

echo "generating $files files, $mib MiB, $percent% changed, in $work"
"$build/bench/update/package_gen" "$work/release" "$files" "$mib"
make_site "$work"
site="$work/site"

# The installation: the release with every n-th file changed.
cp -r "$work/release" "$work/install"
every=$((100 / percent))
(cd "$work/install" && find . -type f -printf '%P\n' | sort | awk -v n="$every" 'NR % n == 0' > "$work/changed.txt")
while read -r f; do printf 'local change' >> "$work/install/$f"; done < "$work/changed.txt"
changed=$(wc -l < "$work/changed.txt")
cp -r "$work/install" "$work/install-unrecorded"

# Throwaway CA and server certificate; the client trusts the CA through its
# per-user store, curl through --cacert.
make_ca "$work"

port=$((20000 + RANDOM % 20000))
tools/nginx/nginx-serve.sh start "$site" "$work/server.crt" "$work/server.key" "$port" "$work/nginx" >/dev/null
base="https://127.0.0.1:$port/"
cat "$work/release"/*/* > /dev/null   # page cache warm for both

# The application's last start: files settle (2 s), then its check.
sleep 2.2
read -r t_start differing < <("$build/bench/update/update_bench" "$work/install" "$base" pkg "${base}pkg/file.lst" check)
read -r t_restart _ < <("$build/bench/update/update_bench" "$work/install" "$base" pkg "${base}pkg/file.lst" check)

# Baseline: one curl process, one connection, then gzip -d and md5sum.
mkdir -p "$work/baseline"
{
  while read -r f; do printf 'url = "%spkg/%s.gz"\noutput = "%s/baseline/%s.gz"\n' "$base" "$f" "$work" "$f"; done < "$work/changed.txt"
} > "$work/curl.cfg"
(cd "$site/pkg" && while read -r f; do md5sum "$f"; done < "$work/changed.txt") > "$work/expected.md5"
s=$(date +%s.%N)
curl -s --cacert "$work/ca.crt" --create-dirs -K "$work/curl.cfg"
(cd "$work/baseline" && find . -name '*.gz' -print0 | xargs -0 gzip -d && md5sum -c --quiet "$work/expected.md5")
e=$(date +%s.%N)
t_base=$(echo "$e - $s" | bc -l)

read -r t_ours fetched state peak < <("$build/bench/update/update_bench" "$work/install" "$base" pkg "${base}pkg/file.lst")
[ "$state" = 6 ] || { echo "engine did not finish (state $state)"; exit 1; }
read -r t_cold _ state_cold _ < <("$build/bench/update/update_bench" "$work/install-unrecorded" "$base" pkg "${base}pkg/file.lst")
[ "$state_cold" = 6 ] || { echo "engine did not finish without a record (state $state_cold)"; exit 1; }
changed_mib=$(du -sm --apparent-size "$work/baseline" | cut -f1)
printf 'changed files: %d (%d MiB), installation: %d files, %d MiB\n' "$changed" "$changed_mib" "$files" "$mib"
printf 'engine   (check all + fetch changed): %6.2f s  %7.1f files/s  %7.1f MiB/s (changed bytes)\n' \
  "$t_ours" "$(echo "$fetched / $t_ours" | bc -l)" "$(echo "$changed_mib / $t_ours" | bc -l)"
printf 'baseline (curl + gzip -d + md5sum):   %6.2f s  %7.1f files/s  %7.1f MiB/s\n' \
  "$t_base" "$(echo "$changed / $t_base" | bc -l)" "$(echo "$changed_mib / $t_base" | bc -l)"
printf 'ratio (baseline time / engine time): %.2f   engine peak memory: %s MiB\n' \
  "$(echo "$t_base / $t_ours" | bc -l)" "$peak"
printf 'without a digest record: engine %.2f s, ratio %.2f\n' "$t_cold" "$(echo "$t_base / $t_cold" | bc -l)"
printf 'start check (%d files differ): %.2f s without the record (it leaves one), %.2f s with it\n' \
  "$differing" "$t_start" "$t_restart"
