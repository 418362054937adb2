#!/usr/bin/env bash
# Verification of an installation by checkLocalFiles against md5sum over the
# same files, serially and as two parallel workers, page cache warm.
#   bench/verify/run.sh [files] [MiB]      (default 5000 files, 1024 MiB)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/common.sh
files=${1:-5000}
mib=${2:-1024}
scripts/build.sh --target verify_bench >/dev/null
bin=$(realpath "${VEXA_BUILD_DIR:-build}/bench/verify/verify_bench")
work=$(mktemp -d /tmp/vexa-verify-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "generating $files files, $mib MiB in $work"
"$bin" generate "$work/inst" "$files" "$mib"
cd "$work/inst"
find . -type f | sort > ../files.txt
cat ../files.txt | xargs cat > /dev/null   # warm the page cache

ours() { "$bin" check "$work/inst" "$work/inst.lst"; }
serial() { xargs md5sum < ../files.txt; }
parallel2() { xargs -P2 -n 200 md5sum < ../files.txt; }
t_ours=$(best 3 ours)
t_serial=$(best 3 serial)
t_par=$(best 3 parallel2)
printf 'checkLocalFiles      %6.3f s  %7.1f MiB/s\n' "$t_ours" "$(echo "$mib / $t_ours" | bc -l)"
printf 'md5sum (serial)      %6.3f s  %7.1f MiB/s\n' "$t_serial" "$(echo "$mib / $t_serial" | bc -l)"
printf 'xargs -P2 md5sum     %6.3f s  %7.1f MiB/s\n' "$t_par" "$(echo "$mib / $t_par" | bc -l)"
printf 'ratio vs serial md5sum: %.2f (target >= 1.8)\n' "$(echo "$t_serial / $t_ours" | bc -l)"
printf 'ratio vs xargs -P2:     %.2f (target >= 0.9)\n' "$(echo "$t_par / $t_ours" | bc -l)"
