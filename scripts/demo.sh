#!/usr/bin/env bash
# The main job: set up, build, publish version 1 of a package, serve it with
# nginx on 127.0.0.1, install it with vexa, publish version 2 with a few
# changed files, update through the installed KX.exe, and show what happened.
#   scripts/demo.sh              (VEXA_DEMO_DIR to choose the scratch folder)
#   scripts/demo.sh --no-setup   use the build in ${VEXA_BUILD_DIR:-build} as it
#                                is: no package install, no build (the tests)
# With a display the installer and the upgrade run in windows (click through
# them); without one they run on the terminal, confirmed by the options.
# Exits non-zero when the installation or the update did not do its job.
set -euo pipefail
cd "$(dirname "$0")/.."
setup=1
for arg in "$@"; do
  case "$arg" in
    --no-setup) setup=0 ;;
    *) echo "usage: scripts/demo.sh [--no-setup]" >&2; exit 2 ;;
  esac
done
if [ "$setup" = 1 ]; then
  scripts/install-deps.sh demo
  scripts/build.sh
fi
root=$(pwd)
build=$(realpath "${VEXA_BUILD_DIR:-build}")
demo=${VEXA_DEMO_DIR:-$root/out/demo}
rm -rf "$demo"
mkdir -p "$demo"/{release,site,logs/install,logs/update,download,xdg,pictures}
demo=$(realpath "$demo")

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# The program's own trust store for the demo, so the user's is not touched.
export XDG_DATA_HOME="$demo/xdg"
ca="$build/dev-ca/root_ca.crt"
# The development release key the build trusts; a maker signs with their own.
key="$build/dev-release-key/release.key"
thumbprint=$(openssl x509 -in "$ca" -noout -fingerprint -sha1 | cut -d= -f2)
tools/dev-ca/issue-server-cert.sh "$build/dev-ca" "$demo/server" >/dev/null

port=8443
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  port=$((20000 + RANDOM % 20000))
fi
base="https://localhost:$port/"
export VEXA_UPDATE_CHECK_URL="${base}update_check/update_info.php"

stop_server() { tools/nginx/nginx-serve.sh stop "$demo/nginx" >/dev/null 2>&1 || true; }
trap stop_server EXIT

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${VEXA_UI:-}" != console ]; then
  ui=qt
else
  ui=console
  export VEXA_UI=console
fi

say "Version 1: release folder and pictures"
cp "$build/app/vexa" "$demo/release/KX.exe"
cp "$build/tools/standins/OstrelKX.exe" "$build/tools/standins/ZOVovED.exe" "$demo/release/"
mkdir -p "$demo/release/data" "$demo/release/docs"
printf 'symbol,price\nVXA,10.00\n' > "$demo/release/data/quotes.csv"
printf 'Vexa 1.0\n' > "$demo/release/docs/changes.txt"
head -c 300000 /dev/urandom > "$demo/release/data/charts.bin"
# The pictures fill their areas exactly: the notes window's picture area is
# 343x203, the progress window's animation area 600x260 (below the title
# band, above the status line). Text is drawn with the font install-deps.sh
# installs, named by its file, so no other font package is needed.
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
[ -f "$font" ] || { echo "demo: font $font missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
convert -size 343x203 xc:'#FFF4EC' -fill '#EF580C' -draw 'rectangle 0,0 342,40' \
  -font "$font" -fill white -pointsize 22 -annotate +14+29 'Vexa 2.0' \
  -fill '#333840' -pointsize 16 -annotate +14+80 '更快的图表 · Faster charts' \
  -annotate +14+110 '新的行情数据 · New quotes' "BMP3:$demo/pictures/shuoming.bmp"
convert -size 343x203 xc:'#F0F0F0' -font "$font" -fill '#EF580C' -pointsize 22 \
  -annotate +14+40 '修复 · Repair' "BMP3:$demo/pictures/xiufu.bmp"
# One frame per position, each drawn on its own (a -draw outside the
# parentheses would apply to every frame already in the list).
frames=()
for x in 100 300 500; do
  frames+=( '(' -size 600x260 xc:white -fill '#EF580C' -draw "circle $x,130 $x,165" ')' )
done
convert -delay 20 "${frames[@]}" -loop 0 "$demo/pictures/play.gif"
"$build/tools/publish/vexa-publish" --release "$demo/release" --site "$demo/site" --version 1 \
  --version-text 1.0 --base-url "$base" --package pkg1 --pictures "$demo/pictures" --sign-key "$key"

say "Serving $demo/site on $base"
tools/nginx/nginx-serve.sh start "$demo/site" "$demo/server/server.crt" "$demo/server/server.key" \
  "$port" "$demo/nginx"

say "First installation ($ui)"
cp "$build/app/vexa" "$demo/download/vexa_setup"
target="$demo/home/dorlamenko/Vexa/"
status=0
if [ "$ui" = console ]; then
  (cd "$demo/logs/install" && "$demo/download/vexa_setup" --dir="$target" --accept-agreement \
     --trust-root="$thumbprint") || status=$?
else
  echo "Choose the folder $target in the window (or keep the default), accept and install."
  (cd "$demo/logs/install" && "$demo/download/vexa_setup") || status=$?
fi
install=$(ls -d "$target"VEXA/ 2>/dev/null || ls -d "$HOME"/dorlamenko/Vexa/VEXA/ 2>/dev/null || true)
[ -n "$install" ] && [ -f "$install/KX.exe" ] || { echo "installation not found (status $status)"; exit 1; }
echo "installed into $install"

say "Version 2: three files changed (one of 300 KB by a few bytes), one added"
printf 'symbol,price\nVXA,12.50\nVXB,3.20\n' > "$demo/release/data/quotes.csv"
printf 'Vexa 2.0\n- faster charts\n' > "$demo/release/docs/changes.txt"
printf 'charts 2.0' | dd of="$demo/release/data/charts.bin" bs=1 seek=150000 conv=notrunc 2>/dev/null
printf 'new in 2.0\n' > "$demo/release/docs/whatsnew.txt"
"$build/tools/publish/vexa-publish" --release "$demo/release" --site "$demo/site" --version 2 \
  --version-text 2.0 --base-url "$base" --package pkg2 --pictures "$demo/pictures" --sign-key "$key"

say "Update through the installed KX.exe ($ui)"
update_status=0
requests_before=$(wc -l < "$demo/nginx/access.log")
# --yes: a demo run at a terminal upgrades without asking.
(cd "$demo/logs/update" && "$install/KX.exe" --yes) || update_status=$?
echo "exit status: $update_status"

say "Requests of the update (nginx access log)"
tail -n +"$((requests_before + 1))" "$demo/nginx/access.log" | awk '{ print "  " $6, $7, $9 }' | tr -d '"'
# Packed (file.lst.gz) where the site has it, as this one does.
echo "file list fetched $(tail -n +"$((requests_before + 1))" "$demo/nginx/access.log" |
  grep -cE '"GET /pkg2/file\.lst(\.gz)? HTTP') time(s)"

say "Patches: bytes moved for the changed files (zstd patches from version 1)"
tail -n +"$((requests_before + 1))" "$demo/nginx/access.log" | awk '$7 ~ /file\.lst\.patches\/from-1\// {
  n++; b += $10; print "  " $7, $10 " bytes" } END { printf "  %d patch(es), %d bytes in all\n", n, b }'
for f in data/charts.bin data/quotes.csv docs/changes.txt; do
  printf '  whole %s.gz would be %s bytes\n' "$f" "$(stat -c %s "$demo/site/pkg2/$f.gz")"
done

say "Pictures served (name, size, frames)"
for p in shuoming.bmp xiufu.bmp play.gif; do
  printf '  %s %s, %s frame(s)\n' "$p" "$(identify -format '%wx%h\n' "$demo/site/SJSM/$p" | head -1)" \
    "$(identify -format '%p\n' "$demo/site/SJSM/$p" | wc -l)"
done

say "Signature of version 2 (checked with minisign, as a maker would)"
minisign -V -p "$build/dev-release-key/release.pub" -m "$demo/site/pkg2/file.lst"

say "Installed files"
(cd "$install" && find . -path ./tmp -prune -o -type f -printf '%P  %s bytes\n' | sort)
say "Fetched by the update (from its log; the other files were already valid)"
# Folder entries of the list are "downloaded" too (created); only files count.
grep -ho 'Download ([^,]*' "$install"/updater_log_info.*.log | sed 's/Download (//' |
  while read -r item; do [ -f "$install/$item" ] && echo "  $item"; done
say "Setup program arguments"
cat "$install/setup-args.txt"
say "Version now installed"
grep -E '^version(_str)?=' "$install/file.lst"
say "Log files (the last records of the update)"
ls -l "$install"/updater_log_info.*.log
tail -n 12 "$(ls "$install"/updater_log_info.*.log | tail -1)"
[ "$update_status" = 0 ] || { echo "the update failed (status $update_status)"; exit 1; }

# The Windows program, when this machine can build and run it (MinGW-w64 and
# Wine, which scripts/install-deps.sh test installs): the same two steps with
# vexa.exe in a Wine prefix of the demo folder, served by a second nginx.
windows=$(realpath -m "${VEXA_WINDOWS_BUILD_DIR:-build-win}")
wine=$(command -v wine64 || ls /usr/lib/wine/wine64 2>/dev/null || true)
if [ "$setup" = 1 ] && [ -n "$wine" ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  say "Building the Windows program (MinGW-w64)"
  VEXA_BUILD_DIR="$build" scripts/build-windows.sh --target vexa_exe standin_main_application \
    standin_setup_program | tail -n 1
fi
# vexa.exe carries the root and release key of the Linux build it was made
# for (scripts/build-windows.sh): shown only with that build's publisher.
windows_for=$(sed -n 's/^VEXA_LINUX_BUILD_DIR:PATH=//p' "$windows/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$wine" ] || [ ! -f "$windows/vexa.exe" ]; then
  say "Windows: not shown"
  echo "To see vexa.exe install and update under Wine too: scripts/install-deps.sh test"
  echo "(MinGW-w64 and Wine), then scripts/demo.sh again."
  exit 0
fi
if [ "$(realpath -m "$windows_for")" != "$build" ]; then
  say "Windows: not shown"
  echo "$windows/vexa.exe was built for the Linux build in ${windows_for:-(unknown)}, not $build"
  echo "(VEXA_BUILD_DIR=$build scripts/build-windows.sh makes one for this build)."
  exit 0
fi
say "Windows: vexa.exe ($(stat -c %s "$windows/vexa.exe") bytes) in a fresh Wine prefix"
export WINEPREFIX="$demo/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >/dev/null 2>&1
mkdir -p "$demo/release-win/data" "$demo/site-win"
cp "$windows/vexa.exe" "$demo/release-win/KX.exe"
cp "$windows/OstrelKX.exe" "$windows/ZOVovED.exe" "$demo/release-win/"
printf 'symbol,price\r\nVXA,10.00\r\n' > "$demo/release-win/data/quotes.csv"
head -c 300000 /dev/urandom > "$demo/release-win/data/charts.bin"
wport=$((port + 1))
while (exec 3<>/dev/tcp/127.0.0.1/$wport) 2>/dev/null; do wport=$((20000 + RANDOM % 20000)); done
wbase="https://localhost:$wport/"
publish_win() {
  "$build/tools/publish/vexa-publish" --release "$demo/release-win" --site "$demo/site-win" \
    --version "$1" --version-text "$1.0" --base-url "$wbase" --package "pkg$1" --sign-key "$key" |
    head -n 1
}
publish_win 1
stop_servers() { stop_server; tools/nginx/nginx-serve.sh stop "$demo/nginx-win" >/dev/null 2>&1 || true; }
trap stop_servers EXIT
tools/nginx/nginx-serve.sh start "$demo/site-win" "$demo/server/server.crt" "$demo/server/server.key" \
  "$wport" "$demo/nginx-win"
export VEXA_UPDATE_CHECK_URL="${wbase}update_check/update_info.php"
cp "$windows/vexa.exe" "$demo/download/vexa_setup.exe"
say "Windows: first installation (terminal front end)"
win_status=0
(cd "$demo/download" && "$wine" ./vexa_setup.exe --accept-agreement \
   --trust-root="$thumbprint") || win_status=$?
winstall=$(ls -d "$WINEPREFIX"/drive_c/users/*/dorlamenko/Vexa/VEXA 2>/dev/null | head -n 1)
[ "$win_status" = 0 ] && [ -n "$winstall" ] || { echo "Windows installation failed ($win_status)"; exit 1; }
printf 'symbol,price\r\nVXA,12.50\r\n' > "$demo/release-win/data/quotes.csv"
printf 'charts 2.0' | dd of="$demo/release-win/data/charts.bin" bs=1 seek=150000 conv=notrunc 2>/dev/null
publish_win 2
say "Windows: update through the installed KX.exe"
before=$(wc -l < "$demo/nginx-win/access.log")
wuser=$(basename "$(dirname "$(dirname "$(dirname "$winstall")")")")
(cd "$demo/download" && "$wine" "C:\\users\\$wuser\\dorlamenko\\Vexa\\VEXA\\KX.exe" --yes) ||
  win_status=$?
tail -n +"$((before + 1))" "$demo/nginx-win/access.log" | awk '{ print "  " $6, $7, $9 }' | tr -d '"'
for f in data/quotes.csv data/charts.bin KX.exe; do
  cmp -s "$demo/release-win/$f" "$winstall/$f" && echo "  $f: the same bytes as published" ||
    { echo "  $f differs"; win_status=1; }
done
echo "  (this build applies no patches: changed files are fetched whole)"
[ "$win_status" = 0 ] || { echo "the Windows update failed (status $win_status)"; exit 1; }
