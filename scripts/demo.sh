#!/usr/bin/env bash
# The main job: set up, build, publish version 1 of a package, serve it with
# nginx on 127.0.0.1, install it with vexa, publish version 2 with a few
# changed files, update through the installed KX.exe, and show what happened.
#   scripts/demo.sh          (VEXA_DEMO_DIR to choose the scratch folder)
# With a display the installer and the upgrade run in windows (click through
# them); without one they run on the terminal, confirmed by the options.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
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
convert -size 392x232 xc:'#FFF4EC' -fill '#EF580C' -draw 'rectangle 0,0 391,40' \
  -fill white -pointsize 22 -annotate +14+28 'Vexa 2.0' "BMP3:$demo/pictures/shuoming.bmp"
convert -size 392x232 xc:'#F0F0F0' -fill '#EF580C' -pointsize 22 -annotate +14+40 'Repair' \
  "BMP3:$demo/pictures/xiufu.bmp"
convert -delay 20 -size 600x230 xc:white -fill '#EF580C' -draw 'circle 100,115 100,150' \
  -delay 20 -size 600x230 xc:white -fill '#EF580C' -draw 'circle 300,115 300,150' \
  -delay 20 -size 600x230 xc:white -fill '#EF580C' -draw 'circle 500,115 500,150' \
  -loop 0 "$demo/pictures/play.gif"
"$build/tools/publish/vexa-publish" --release "$demo/release" --site "$demo/site" --version 1 \
  --version-text 1.0 --base-url "$base" --package pkg1 --pictures "$demo/pictures"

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

say "Version 2: two files changed, one added"
printf 'symbol,price\nVXA,12.50\nVXB,3.20\n' > "$demo/release/data/quotes.csv"
printf 'Vexa 2.0\n- faster charts\n' > "$demo/release/docs/changes.txt"
printf 'new in 2.0\n' > "$demo/release/docs/whatsnew.txt"
"$build/tools/publish/vexa-publish" --release "$demo/release" --site "$demo/site" --version 2 \
  --version-text 2.0 --base-url "$base" --package pkg2 --pictures "$demo/pictures"

say "Update through the installed KX.exe ($ui)"
(cd "$demo/logs/update" && "$install/KX.exe") || status=$?
echo "exit status: $status"

say "Installed files"
(cd "$install" && find . -path ./tmp -prune -o -type f -printf '%P  %s bytes\n' | sort)
say "Fetched by the update (from its log; the other files were already valid)"
grep -ho 'Download ([^,]*' "$demo"/logs/update/updater_log_info.*.log | sed 's/Download (/  /'
say "Setup program arguments"
cat "$install/setup-args.txt"
say "Version now installed"
grep -E '^version(_str)?=' "$install/file.lst"
say "Log files (the last records of the update)"
ls -l "$demo"/logs/*/updater_log_info.*.log
tail -n 12 "$(ls "$demo"/logs/update/updater_log_info.*.log | tail -1)"
