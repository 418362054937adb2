#!/usr/bin/env bash
# Patches against whole files on real Debian packages: for each package,
# the oldest and the newest version the apt archive lists (apt-cache
# madison) are unpacked and published as versions 1 and 2 of a signed site
# (vexa-publish --sign-key, patches from version 1); the engine updates an
# installation of version 1 from nginx on 127.0.0.1 (verification on,
# throwaway CA), trusting the site's key. Per package it prints the changed
# files, the bytes their whole .gz would move, the bytes moved with patches
# (nginx's access log: the patches, their index and the .gz of files without
# a patch), the share, the speed of rebuilding the patched files against
# `gzip -d` of their .gz (delta_bench, in target bytes per second) and the
# peak memory of applying; then the median and the worst share. A second
# table adds the metadata (the version answer, the list, its signature, the
# SHA-256 index, the patch index and its signature) as fetched, beside what
# a client fetches that knows only their plain forms, and the shares with
# each.
#   bench/delta/run.sh [NAME[=OLD,NEW]...]   (default libcurl4 libssl3 git libnode108)
# Downloads are kept in ${VEXA_DELTA_CACHE:-$HOME/.cache/vexa-delta}.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(libcurl4 libssl3 git libnode108)
cache=${VEXA_DELTA_CACHE:-$HOME/.cache/vexa-delta}
scripts/build.sh --target update_bench --target delta_bench --target vexa-publish >/dev/null
build=$(realpath "${VEXA_BUILD_DIR:-build}")
work=$(mktemp -d /tmp/vexa-delta-bench.XXXXXX)
cleanup() { tools/nginx/nginx-serve.sh stop "$work/nginx" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

# The oldest and the newest version madison lists, in dpkg's order.
versions() {  # NAME
  local oldest="" newest="" v
  while read -r v; do
    [ -n "$v" ] || continue
    if [ -z "$oldest" ] || dpkg --compare-versions "$v" lt "$oldest"; then oldest=$v; fi
    if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
  done < <(apt-cache madison "$1" | awk -F'|' '{gsub(/ /, "", $2); print $2}')
  echo "$oldest $newest"
}

# The .deb of NAME=VERSION, fetched once into the cache.
fetch_deb() {  # NAME VERSION
  local dir="$cache/$1/$2"
  local deb
  deb=$(find "$dir" -maxdepth 1 -name '*.deb' 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    mkdir -p "$dir"
    (cd "$dir" && apt-get download -q "$1=$2" >/dev/null 2>&1) ||
      { echo "cannot download $1=$2" >&2; return 1; }
    deb=$(find "$dir" -maxdepth 1 -name '*.deb' | head -n 1)
  fi
  echo "$deb"
}

# A package's files as a release: links are not published, so they go.
unpack() {  # DEB DIR
  mkdir -p "$2"
  dpkg-deb -x "$1" "$2"
  find "$2" -type l -delete
}

size_of() { stat -c %s "$1"; }
mib() { echo "scale=1; $1 / 1048576" | bc -l; }

make_ca "$work"
mkdir -p "$work/sites"
"$build/tools/publish/vexa-publish" --keygen "$work/maker" >/dev/null
port=$((20000 + RANDOM % 20000))
tools/nginx/nginx-serve.sh start "$work/sites" "$work/server.crt" "$work/server.key" "$port" \
  "$work/nginx" >/dev/null
log="$work/nginx/access.log"

rows=()
shares=()
meta_rows=()
all_shares=()
ratios=()
aboves=()
for spec in "${packages[@]}"; do
  name=${spec%%=*}
  if [ "$spec" != "$name" ]; then
    old=${spec#*=}; new=${old#*,}; old=${old%%,*}
  else
    read -r old new < <(versions "$name")
  fi
  if [ -z "$old" ] || [ "$old" = "$new" ]; then
    echo "$name: the archive lists fewer than two versions, left out" >&2
    continue
  fi
  echo "$name: $old -> $new"
  pair="$work/$name"
  deb_a=$(fetch_deb "$name" "$old")
  deb_b=$(fetch_deb "$name" "$new")
  unpack "$deb_a" "$pair/a"
  unpack "$deb_b" "$pair/b"
  site="$work/sites/$name"
  base="https://127.0.0.1:$port/$name/"
  publish() {  # VERSION RELEASE TEXT
    "$build/tools/publish/vexa-publish" --release "$2" --site "$site" --version "$1" \
      --version-text "$3" --base-url "$base" --package "pkg$1" --sign-key "$work/maker.key" >/dev/null
  }
  publish 1 "$pair/a" "$old"
  s=$(date +%s.%N)
  publish 2 "$pair/b" "$new"   # with the patches from version 1
  t_publish=$(echo "$(date +%s.%N) - $s" | bc -l)

  # Files of version 2 missing or different in version 1, as "md5  path".
  awk -F, 'length($1) != 32 || $1 !~ /^[0-9a-f]+$/ { next }   # the header lines and folders
           FILENAME == ARGV[1] { had[substr($0, length($1 $2) + 3)] = $1; next }
           { p = substr($0, length($1 $2) + 3); if (had[p] != $1) print $1 "  " p }' \
    "$site/pkg1/file.lst" "$site/pkg2/file.lst" > "$pair/changed.md5"
  cut -c35- "$pair/changed.md5" > "$pair/changed.txt"
  changed=$(wc -l < "$pair/changed.txt")
  if [ "$changed" = 0 ]; then echo "  no file changed, left out"; rm -rf "$pair" "$site"; continue; fi
  index="$site/pkg2/file.lst.patches/from-1.txt"
  if [ -f "$index" ]; then tail -n +2 "$index" | cut -d' ' -f5- > "$pair/patched.txt"; else : > "$pair/patched.txt"; fi
  patched=$(wc -l < "$pair/patched.txt")
  whole=0
  while IFS= read -r f; do
    if [ -f "$site/pkg2/$f.gz" ]; then whole=$((whole + $(size_of "$site/pkg2/$f.gz")));
    else whole=$((whole + $(size_of "$site/pkg2/$f"))); fi
  done < "$pair/changed.txt"

  # The installation of version 1 as its copy leaves it: its files and list.
  cp -a "$pair/a" "$pair/install"
  cp "$site/pkg1/file.lst" "$pair/install/file.lst"
  before=$(wc -l < "$log")
  state=""
  read -r t_ours fetched state peak patch_bytes rebuilt < <(VEXA_BENCH_RELEASE_KEY="$work/maker.pub" \
    "$build/bench/update/update_bench" "$pair/install" "$base" pkg2 "${base}pkg2/file.lst") || true
  [ "$state" = 6 ] || { echo "$name: the engine did not finish (state $state)"; exit 1; }
  (cd "$pair/install/tmp" && md5sum -c --quiet --strict "$pair/changed.md5") ||
    { echo "$name: the downloaded files differ from version 2"; exit 1; }
  # What the files cost on the wire: everything under the package folder
  # but the list and its evidence, which a whole-file update fetches too.
  moved=$(tail -n +"$((before + 1))" "$log" | awk -v p="/$name/pkg2/" '
    index($7, p) == 1 && $7 !~ /\/file\.lst(\.minisig|\.sha256)?(\.gz)?$/ &&
    $7 !~ /\/file\.lst\.patches\/from-1\.(txt|idx)(\.gz|\.minisig)?$/ { s += $10 } END { print s + 0 }')
  # The patch index as the figure above counted it (its own bytes only).
  pidx=$(tail -n +"$((before + 1))" "$log" | awk -v p="/$name/pkg2/" '
    index($7, p) == 1 && $7 ~ /\/file\.lst\.patches\/from-1\.(txt|idx)(\.gz)?$/ { s += $10 }
    END { print s + 0 }')
  # The metadata: the version answer, the list, its signature, the SHA-256
  # index, the patch index and its signature, as fetched (packed where the
  # site has them, a 404 for a packed form missing included) ...
  meta=$(tail -n +"$((before + 1))" "$log" | awk -v p="/$name/pkg2/" -v a="/$name/update_check/update_info.php" '
    $7 == a || (index($7, p) == 1 && ($7 ~ /\/file\.lst(\.minisig|\.sha256)?(\.gz)?$/ ||
      $7 ~ /\/file\.lst\.patches\/from-1\.(txt|idx)(\.gz|\.minisig)?$/)) { s += $10 }
    END { print s + 0 }')
  # ... and as a client fetches them that knows only the plain forms.
  plain_meta=$(( $(size_of "$site/update_check/update_info.php") + $(size_of "$site/pkg2/file.lst") +
    $(size_of "$site/pkg2/file.lst.minisig") + $(size_of "$site/pkg2/file.lst.sha256") ))
  for f in "$index" "$index.minisig"; do
    [ -f "$f" ] && plain_meta=$((plain_meta + $(size_of "$f")))
  done

  # update_bench counts the folders it made in the download folder too.
  folders=$(grep -c '^<DIR>,' "$site/pkg2/file.lst" || true)
  [ "$fetched" = "$((changed + folders))" ] ||
    echo "$name: $changed files changed, the engine fetched $((fetched - folders))" >&2
  [ "$rebuilt" = "$patched" ] ||
    echo "$name: $patched patches published, the engine rebuilt $rebuilt files from them" >&2
  files_moved=$moved
  moved=$((moved + pidx))
  share=$(echo "scale=4; $moved / $whole" | bc -l)
  shares+=("$share")
  all_share=$(echo "scale=4; ($files_moved + $meta) / $whole" | bc -l)
  all_shares+=("$all_share")
  meta_rows+=("$(printf '%-19s %10d %10d %10d %6.3f %6.3f' "$name" "$meta" "$plain_meta" "$((files_moved + meta))" \
    "$(echo "scale=4; ($files_moved + $plain_meta) / $whole" | bc -l)" "$all_share")")
  row=$(printf '%-19s %7d %7d %10d %10d %6.3f' "$name" "$changed" "$patched" "$whole" "$moved" "$share")

  # Rebuilding against unpacking, on the patched files.
  if [ "$patched" -gt 0 ]; then
    largest=""
    read -r _ target_bytes t_apply t_gunzip apply_peak _ above largest < <(
      "$build/bench/delta/delta_bench" "$site/pkg1" "$site/pkg2/file.lst.patches/from-1" \
        "$site/pkg2" "$pair/patched.txt" "$work" 3) || true
    [ -n "$largest" ] || { echo "$name: delta_bench failed"; exit 1; }
    ratio=$(echo "$t_gunzip / $t_apply" | bc -l)
    ratios+=("$ratio")
    aboves+=("$above")
    row+=$(printf ' %8.1f %7.1f %5.2f %6.1f %7.1f %8.1f' \
      "$(echo "$target_bytes / $t_apply / 1048576" | bc -l)" \
      "$(echo "$target_bytes / $t_gunzip / 1048576" | bc -l)" "$ratio" \
      "$apply_peak" "$above" "$(mib "$largest")")
  fi
  rows+=("$row")
  printf '  %d files changed, %d rebuilt from patches; engine: %s patch bytes, %.2f s, peak %s MiB; version 2 published in %.1f s\n' \
    "$changed" "$rebuilt" "$patch_bytes" "$t_ours" "$peak" "$t_publish"
  rm -rf "$pair" "$site"
done
[ ${#shares[@]} -gt 0 ] || { echo "no package had two versions"; exit 1; }

echo
echo "package             changed patched  whole .gz  w/patches  share    apply  gzip -d ratio   peak >source  largest"
echo "                    files   files    bytes      bytes             MiB/s (new bytes)  apply/gz  MiB     MiB   source MiB"
printf '%s\n' "${rows[@]}"
mapfile -t sorted < <(printf '%s\n' "${shares[@]}" | sort -g)
n=${#sorted[@]}
if [ $((n % 2)) = 1 ]; then median=${sorted[$((n / 2))]}
else median=$(echo "scale=4; (${sorted[$((n / 2 - 1))]} + ${sorted[$((n / 2))]}) / 2" | bc -l); fi
printf '\nmedian share %.3f (target 0.25 at most), worst %.3f (target 1.0 at most) over %d packages\n' \
  "$median" "${sorted[$((n - 1))]}" "$n"
echo
echo "package             metadata   plain      w/patches  share  share"
echo "                    bytes      metadata   +metadata  plain  +metadata"
printf '%s\n' "${meta_rows[@]}"
mapfile -t sorted < <(printf '%s\n' "${all_shares[@]}" | sort -g)
if [ $((n % 2)) = 1 ]; then median=${sorted[$((n / 2))]}
else median=$(echo "scale=4; (${sorted[$((n / 2 - 1))]} + ${sorted[$((n / 2))]}) / 2" | bc -l); fi
printf 'metadata included: median share %.3f (target 0.10 at most), worst %.3f\n' \
  "$median" "${sorted[$((n - 1))]}"
if [ ${#ratios[@]} -gt 0 ]; then
  printf 'applying: slowest %.2f x gzip -d (target 0.5 at least); peak at most %.1f MiB above the mapped source (target below 64)\n' \
    "$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" "$(printf '%s\n' "${aboves[@]}" | sort -g | tail -n 1)"
fi
