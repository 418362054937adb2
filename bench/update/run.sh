#!/usr/bin/env bash
# Update of a generated package from nginx on 127.0.0.1 by the engine,
# against a baseline that fetches the same changed files with one curl
# process (one connection), unpacks them with gzip -d and checks them with
# md5sum. Verification stays on for both (a throwaway CA).
#   bench/update/run.sh [files] [MiB] [changed-percent]   (default 2000 500 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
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
site="$work/site"
mkdir -p "$site/pkg"
cp -r "$work/release/." "$site/pkg/"
(cd "$site/pkg" && find . -type f -printf '%P\n' | xargs -P"$(nproc)" -n 50 gzip -k -6)
{
  echo "version=2"; echo "version_str=bench"; echo "MD5,Size,Path"
  (cd "$work/release" && find . -type f -printf '%P\n' | sort | while read -r f; do
     printf '%s,%s,%s\n' "$(md5sum "$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"; done)
} > "$site/pkg/file.lst"

# The installation: the release with every n-th file changed.
cp -r "$work/release" "$work/install"
every=$((100 / percent))
(cd "$work/install" && find . -type f -printf '%P\n' | sort | awk -v n="$every" 'NR % n == 0' > "$work/changed.txt")
while read -r f; do printf 'local change' >> "$work/install/$f"; done < "$work/changed.txt"
changed=$(wc -l < "$work/changed.txt")

# Throwaway CA and server certificate; the client trusts the CA through its
# per-user store, curl through --cacert.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 \
  -subj "/CN=Vexa Bench CA" -addext basicConstraints=critical,CA:TRUE >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj "/CN=127.0.0.1" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.crt" -days 2 -extfile "$work/ext.cnf" >/dev/null 2>&1
export XDG_DATA_HOME="$work/xdg"
mkdir -p "$XDG_DATA_HOME/vexa/ROOT"
cp "$work/ca.crt" "$XDG_DATA_HOME/vexa/ROOT/$(openssl x509 -hash -noout -in "$work/ca.crt").0"

port=$((20000 + RANDOM % 20000))
tools/nginx/nginx-serve.sh start "$site" "$work/server.crt" "$work/server.key" "$port" "$work/nginx" >/dev/null
base="https://127.0.0.1:$port/"
cat "$work/release"/*/* > /dev/null   # page cache warm for both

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
changed_mib=$(du -sm --apparent-size "$work/baseline" | cut -f1)
printf 'changed files: %d (%d MiB), installation: %d files, %d MiB\n' "$changed" "$changed_mib" "$files" "$mib"
printf 'engine   (check all + fetch changed): %6.2f s  %7.1f files/s  %7.1f MiB/s (changed bytes)\n' \
  "$t_ours" "$(echo "$fetched / $t_ours" | bc -l)" "$(echo "$changed_mib / $t_ours" | bc -l)"
printf 'baseline (curl + gzip -d + md5sum):   %6.2f s  %7.1f files/s  %7.1f MiB/s\n' \
  "$t_base" "$(echo "$changed / $t_base" | bc -l)" "$(echo "$changed_mib / $t_base" | bc -l)"
printf 'ratio (baseline time / engine time): %.2f   engine peak memory: %s MiB\n' \
  "$(echo "$t_base / $t_ours" | bc -l)" "$peak"
