#!/usr/bin/env bash
# Runs the demo against an existing build and checks what it reports:
# version 1 installed, the update fetching exactly the changed files (as patches),
# version 2 recorded, both setup arguments seen, the pictures' sizes.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The report's lines are checked in English, whatever the caller's locale.
export LC_ALL=C.UTF-8
out=$(mktemp)
trap 'rm -f "$out"' EXIT

status=0
"$root/scripts/demo.sh" --no-setup >"$out" 2>&1 || status=$?
cat "$out"
echo "-- checking the demo's report (exit status $status)"

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The lines of one section: from its "== title" to the next title.
section() {
  sed 's/\x1b\[[0-9;]*m//g' "$out" |
    awk -v t="== $1" 'index($0, "== ") == 1 { on = (index($0, t) == 1); next } on && NF'
}

[ "$status" = 0 ] || fail "demo exited with $status"
grep -q '^installed into .*/home/dorlamenko/Vexa/VEXA/$' "$out" || fail "version 1 not installed"
[ "$(grep -c '^exit status: 0$' "$out")" = 1 ] || fail "the update did not end with status 0"

fetched=$(section "Fetched by the update" | sed 's/^ *//' | sort | tr '\n' ' ')
[ "$fetched" = "data/charts.bin data/quotes.csv docs/changes.txt docs/whatsnew.txt " ] ||
  fail "the update fetched [$fetched], not exactly the changed and new files"

# The large file changed by a few bytes travels as a patch of a few bytes.
patch_total=$(section "Patches" | sed -n 's/^ *\([0-9]*\) patch(es), \([0-9]*\) bytes in all$/\1 \2/p')
read -r patches patch_bytes <<<"${patch_total:-0 0}"
{ [ "$patches" = 3 ] && [ "$patch_bytes" -lt 1000 ]; } ||
  fail "the update did not move its changed files as patches ($patch_total)"
grep -q '^\[vexa\] 3 changed files rebuilt from patches: ' "$out" ||
  fail "the terminal did not say what the patches saved"

grep -q '^file list fetched 1 time(s)$' "$out" ||
  fail "the update did not fetch its file list exactly once"

[ "$(section "Version now installed" | tr '\n' ' ')" = "version=2 version_str=2.0 " ] ||
  fail "version 2 not recorded"

args=$(section "Setup program arguments" | awk '{ print $1 }' | tr '\n' ' ')
[ "$args" = "VEXA_setup3 VEXA_setup1 " ] || fail "setup arguments were [$args]"

section "Signature of version 2" | grep -q '^Trusted comment: vexa-release version=2 ' ||
  fail "version 2 is not signed"

pictures=$(section "Pictures served" | sed 's/^ *//' | tr '\n' '|')
[ "$pictures" = "shuoming.bmp 343x203, 1 frame(s)|xiufu.bmp 343x203, 1 frame(s)|play.gif 600x260, 3 frame(s)|" ] ||
  fail "pictures were [$pictures]"

if [ "$failures" = 0 ]; then
  echo "demo report: all checks passed"
  exit 0
fi
exit 1
