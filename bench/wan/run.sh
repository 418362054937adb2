#!/usr/bin/env bash
# An update over a long link: nginx behind a proxy that delays every chunk
# (delay_proxy.py, loopback only), at 40 ms and 150 ms round trips, once
# offering HTTP/2 and once HTTP/1.1 only. The engine verifies the whole
# installation and fetches the changed files; the references are told the
# changed files and speak the same protocol: one sequential curl process,
# curl --parallel --parallel-max 8 and --parallel-max 100 (then gzip -d and
# md5sum). Prints the round trip measured through the proxy, the times, the
# ratios, the engine's margin over the 100-transfer curl in round trips,
# and the requests the server saw per fetched file.
#   bench/wan/run.sh [files] [MiB] [changed-percent] [round trips in ms...]
#   (default 1000 100 10 40 150); VEXA_WAN_RUNS engine and 100-transfer
#   curl runs each (default 3, the median counts)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
files=${1:-1000}
mib=${2:-100}
percent=${3:-10}
shift $(( $# < 3 ? $# : 3 ))
rtts=("$@")
runs=${VEXA_WAN_RUNS:-3}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
[ ${#rtts[@]} -gt 0 ] || rtts=(40 150)
scripts/build.sh --target update_bench --target package_gen >/dev/null
build=$(realpath "${VEXA_BUILD_DIR:-build}")
work=$(mktemp -d /tmp/vexa-wan-bench.XXXXXX)
proxy_pid=""
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null || true
  tools/nginx/nginx-serve.sh stop "$work/nginx" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating $files files, $mib MiB, $percent% changed, in $work"
"$build/bench/update/package_gen" "$work/release" "$files" "$mib"
make_site "$work"
site="$work/site"
every=$((100 / percent))
(cd "$work/release" && find . -type f -printf '%P\n' | sort | awk -v n="$every" 'NR % n == 0' > "$work/changed.txt")
changed=$(wc -l < "$work/changed.txt")
(cd "$site/pkg" && while read -r f; do md5sum "$f"; done < "$work/changed.txt") > "$work/expected.md5"

make_ca "$work"

port=$((20000 + RANDOM % 20000))
log="$work/nginx/access.log"
now() { date +%s.%N; }
for protocol in 2 1.1; do
if [ "$protocol" = 2 ]; then curl_protocol=--http2; else curl_protocol=--http1.1; fi
tools/nginx/nginx-serve.sh stop "$work/nginx" >/dev/null 2>&1 || true
NGINX_HTTP1_ONLY=$([ "$protocol" = 2 ] && echo 0 || echo 1) \
  tools/nginx/nginx-serve.sh start "$site" "$work/server.crt" "$work/server.key" "$port" "$work/nginx" >/dev/null
for rtt in "${rtts[@]}"; do
  pport=$((port + 1))
  python3 bench/wan/delay_proxy.py "$pport" "$port" "$(echo "$rtt / 2" | bc -l)" &
  proxy_pid=$!
  for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/$pport) 2>/dev/null && break; sleep 0.1; done
  base="https://127.0.0.1:$pport/"

  # The engine over an installation with every n-th file changed, $runs
  # times: the median counts, the range is printed.
  times=()
  for _ in $(seq 1 "$runs"); do
    rm -rf "$work/install"
    cp -r "$work/release" "$work/install"
    while read -r f; do printf 'local change' >> "$work/install/$f"; done < "$work/changed.txt"
    before=$(wc -l < "$log")
    read -r t fetched state peak < <("$build/bench/update/update_bench" "$work/install" "$base" pkg "${base}pkg/file.lst")
    [ "$state" = 6 ] || { echo "engine did not finish (state $state)"; exit 1; }
    times+=("$t")
  done
  t_ours=$(median "${times[@]}")
  range="$(printf '%s\n' "${times[@]}" | sort -n | head -n 1)-$(printf '%s\n' "${times[@]}" | sort -n | tail -n 1)"
  requests=$(tail -n +"$((before + 1))" "$log" | grep -c ' /pkg/' || true)
  per_file=$(echo "($requests - 1) / $fetched" | bc -l)   # the list is one request

  fetch() {  # curl options...
    rm -rf "$work/ref"; mkdir -p "$work/ref"
    while read -r f; do printf 'url = "%spkg/%s.gz"\noutput = "%s/ref/%s.gz"\n' "$base" "$f" "$work" "$f"; done \
      < "$work/changed.txt" > "$work/curl.cfg"
    curl -s "$curl_protocol" --cacert "$work/ca.crt" --create-dirs "$@" -K "$work/curl.cfg"
    (cd "$work/ref" && find . -name '*.gz' -print0 | xargs -0 gzip -d && md5sum -c --quiet "$work/expected.md5")
  }
  s=$(now); fetch; t_seq=$(echo "$(now) - $s" | bc -l)
  s=$(now); fetch --parallel --parallel-max 8 --no-progress-meter; t_par=$(echo "$(now) - $s" | bc -l)
  alls=()
  for _ in $(seq 1 "$runs"); do
    s=$(now); fetch --parallel --parallel-max 100 --no-progress-meter; alls+=("$(echo "$(now) - $s" | bc -l)")
  done
  t_all=$(median "${alls[@]}")
  # The round trip as measured: a second request on a connection made.
  measured=$(curl -s "$curl_protocol" --cacert "$work/ca.crt" -o /dev/null -o /dev/null \
    -w '%{time_total}\n' "${base}pkg/file.lst" "${base}pkg/file.lst" | tail -n 1)
  kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; proxy_pid=""
  protocol_seen=$(tail -n 1 "$log" | grep -o 'HTTP/[0-9.]*' | head -n 1)

  printf '\n%s, round trip %s ms (measured %.0f ms): %d changed files of %d\n' \
    "$protocol_seen" "$rtt" "$(echo "$measured * 1000" | bc -l)" "$changed" "$files"
  printf '  engine (verify all, fetch changed): %7.2f s   (median of %d: %s s)   %.2f requests per fetched file, peak %s MiB\n' \
    "$t_ours" "$runs" "$range" "$per_file" "$peak"
  printf '  curl, sequential, told the files:   %7.2f s\n' "$t_seq"
  printf '  curl --parallel-max 8, told them:   %7.2f s\n' "$t_par"
  printf '  curl --parallel-max 100, told them: %7.2f s   (median of %d)\n' "$t_all" "$runs"
  printf '  engine / parallel curl: %.2f   engine / sequential curl: %.2f\n' \
    "$(echo "$t_ours / $t_par" | bc -l)" "$(echo "$t_ours / $t_seq" | bc -l)"
  printf '  engine over the 100-transfer curl: %+.1f round trips\n' \
    "$(echo "($t_ours - $t_all) / $measured" | bc -l)"
done
done
