#!/usr/bin/env bash
# Builds the fuzz targets (clang++, libFuzzer + ASan + UBSan over every
# library) and runs each for a given time, one after the other, on a
# temporary copy of its seed corpus and its kept regression inputs. The
# repository's corpus is never written.
#
#   fuzz/run.sh [seconds-per-target] [target...]      (default: 60 s, all)
#
# Targets: the names of fuzz/corpus/*. Environment: VEXA_FUZZ_BUILD_DIR (build
# folder, default build-fuzz), CXX (default clang++-14, else clang++),
# VEXA_FUZZ_ARGS more libFuzzer options (e.g. -max_len=16384),
# VEXA_FUZZ_KEEP=1 keeps the work folder with the grown corpora,
# VEXA_FUZZ_SCRATCH the folder for the files the targets write per input
# (default /dev/shm when present: on a disk file system creating and
# deleting a file per input costs most of the run).
#
# Prints per target the inputs executed, the coverage reached (edges and
# features) and whether anything was found; findings are copied to
# <build>/fuzz-findings/<target>/. Exit status 1 when a target found
# something, 2 on a usage or build error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VEXA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
[ $# -gt 0 ] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: fuzz/run.sh [seconds-per-target] [target...]" >&2
  exit 2
fi

all_targets=()
for dir in "$root"/fuzz/corpus/*/; do all_targets+=("$(basename "$dir")"); done
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  if [ ! -d "$root/fuzz/corpus/$t" ]; then
    echo "unknown target: $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

if [ -z "${CXX:-}" ]; then
  if command -v clang++-14 >/dev/null; then CXX=clang++-14; CC=clang-14; else CXX=clang++; CC=clang; fi
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  CXX="$CXX" CC="${CC:-clang}" cmake -S "$root" -B "$build" -G Ninja \
    -DVEXA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 2
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j2 --target "${build_targets[@]}" || exit 2

work="$(mktemp -d "${TMPDIR:-/tmp}/vexa-fuzz-run.XXXXXX")"
scratch_base="${VEXA_FUZZ_SCRATCH:-}"
if [ -z "$scratch_base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; else scratch_base="$work"; fi
fi
scratch="$(mktemp -d "$scratch_base/vexa-fuzz-scratch.XXXXXX")"
if [ "${VEXA_FUZZ_KEEP:-0}" = 1 ]; then
  echo "work folder kept: $work"
  trap 'rm -rf "$scratch"' EXIT
else
  trap 'rm -rf "$work" "$scratch"' EXIT
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_odr_violation=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen

stat_of() {  # name log
  sed -n "s/^stat::$1: *//p" "$2" | tail -1
}

found_any=0
summary=()
for t in "${targets[@]}"; do
  dir="$work/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$scratch/$t"
  cp "$root/fuzz/corpus/$t"/* "$dir/corpus/"
  if [ -d "$root/fuzz/regressions/$t" ]; then
    cp "$root/fuzz/regressions/$t"/* "$dir/corpus/" 2>/dev/null || true
  fi
  seeds=$(ls "$dir/corpus" | wc -l)
  echo "== $t: ${seconds}s from $seeds seeds"
  start=$(date +%s)
  set +e
  TMPDIR="$scratch/$t" "$build/fuzz/fuzz_$t" "$dir/corpus" \
    -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=3072 \
    -artifact_prefix="$dir/artifacts/" ${VEXA_FUZZ_ARGS:-} >"$dir/log" 2>&1
  status=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  runs=$(stat_of number_of_executed_units "$dir/log")
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  corpus=$(ls "$dir/corpus" | wc -l)
  findings=$(ls "$dir/artifacts" | grep -E '^(crash|leak|timeout|oom)-' || true)
  if [ -n "$findings" ] || [ $status -ne 0 ]; then
    found_any=1
    mkdir -p "$build/fuzz-findings/$t"
    cp "$dir/artifacts"/* "$build/fuzz-findings/$t/" 2>/dev/null || true
    cp "$dir/log" "$build/fuzz-findings/$t/log"
    verdict="FOUND (exit $status): $(echo $findings | tr '\n' ' ')-> $build/fuzz-findings/$t/"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*property broken|.*runtime error)' "$dir/log" | head -5 || true
  else
    verdict="nothing found"
  fi
  line=$(printf '%-18s %6ss %12s runs %6s cov %7s ft %6s corpus  %s' \
    "$t" "$elapsed" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$verdict")
  echo "$line"
  summary+=("$line")
done

echo
echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $found_any
