#!/usr/bin/env bash
# Screenshots of the real vexa program in every role, under Xvfb, driven
# with xdotool as a user would: out/screenshots/windows/*.png (or the folder
# given), once at 100 % and once at 200 % (QT_SCALE_FACTOR=2, files named
# 200pct-*.png); the *-focus shots show where Tab puts the keyboard focus.
# Windows open centred on the screen: clicks are aimed within the window
# they are meant for, found by its title.
# A local nginx (development CA, rate-limited so that the progress
# window can be seen working) serves versions made with vexa-publish; the
# program's trust store, home folder and installation live in a temporary
# folder. Needs xvfb, openbox, xdotool, imagemagick, nginx-light, fonts-wqy-microhei.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VEXA_BUILD_DIR:-build}
out=$(mkdir -p "${1:-out/screenshots/windows}" && cd "${1:-out/screenshots/windows}" && pwd)

if [ "${VEXA_SCREENSHOTS_INNER:-}" != 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${VEXA_BUILD_TYPE:-RelWithDebInfo}
  fi
  # The build trusts its development release key: the shots' releases are signed with it.
  cmake --build "$build" --target vexa vexa-publish standin_main_application standin_setup_program
  rm -f "$out"/*.png
  # Fixed screen and platform, under a window manager (openbox) as on a
  # user's desktop: it places, reparents and moves the windows.
  for scale in 1 2; do
    scripts/with-window-manager.sh --screen "$((1024 * scale))x$((768 * scale))x24" \
      env VEXA_SCREENSHOTS_INNER=1 QT_SCALE_FACTOR=$scale \
      QT_AUTO_SCREEN_SCALE_FACTOR=0 "$0" "$out"
  done
  exit 0
fi
scale=${QT_SCALE_FACTOR:-1}
prefix=$([ "$scale" = 1 ] && echo "" || echo "${scale}00pct-")

build=$(cd "$build" && pwd)
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
cleanup() {
  "$work/nginx/nginx-serve.sh" stop "$work/nginx-run" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the update server ----------------------------------------------------
cp -r tools/nginx "$work/nginx"
cp -r tools/servers "$work/servers"  # nginx-serve.sh's shared helpers
# 1 MB/s per connection: long enough to see the progress window at work;
# the animation at 1 KB/s, so that the first installation's asking the
# server (which includes fetching it) can be seen too.
sed -i 's|^\( *\)root @ROOT@;|&\n\1limit_rate 1m;\n\1location = /SJSM/play.gif { limit_rate 1k; }|' \
  "$work/nginx/vexa-nginx.conf.in"
tools/dev-ca/issue-server-cert.sh "$build/dev-ca" "$work/cert" >/dev/null
mkdir -p "$work/site"
"$work/nginx/nginx-serve.sh" start "$work/site" "$work/cert/server.crt" "$work/cert/server.key" \
  "$port" "$work/nginx-run" >/dev/null
base="https://localhost:$port/"

# Pictures of the server: notes, repair notes and the animation.
pics="$work/pictures"
mkdir -p "$pics"
font=$(fc-match -f '%{file}' 'WenQuanYi Micro Hei')
notes_picture() {  # file, title, lines...
  local file=$1 title=$2
  shift 2
  local args=(-size 343x203 xc:'#ffffff' -fill '#f4f7fb' -draw 'rectangle 0,0 342,40' -font "$font"
    -fill '#1e4f8a' -pointsize 20 -annotate +16+28 "$title" -fill '#444444' -pointsize 15)
  local y=70
  for line in "$@"; do
    args+=(-annotate "+20+$y" "$line")
    y=$((y + 28))
  done
  convert "${args[@]}" -type TrueColor "BMP3:$file"
}
notes_picture "$pics/shuoming.bmp" "新版本说明" "· 行情刷新更快，图表更清晰" "· 新增自选股分组与提醒" \
  "· 修复若干已知问题"
notes_picture "$pics/xiufu.bmp" "文件修复" "· 检测到部分文件损坏" "· 正在为您自动修复"
frames=()
for x in 100 300 500; do
  convert -size 603x150 xc:'#ffffff' -fill '#dcd2c7' -draw 'roundrectangle 60,71 543,79 4,4' \
    -fill '#ef580c' -draw "circle $x,75 $x,89" "$work/frame$x.gif"
  frames+=("$work/frame$x.gif")
done
convert -delay 20 -loop 0 "${frames[@]}" "$pics/play.gif"

# Version n of the package: the updater itself as KX.exe, the stand-ins for
# the main application and the setup program, data, and a large file.
publish() {  # version
  local n=$1 release="$work/release$1"
  mkdir -p "$release/data"
  cp "$build/app/vexa" "$release/KX.exe"
  cp "$build/tools/standins/OstrelKX.exe" "$build/tools/standins/ZOVovED.exe" "$release/"
  echo "Vexa data of version $n" > "$release/data/readme.txt"
  head -c 5000000 /dev/urandom > "$release/data/quotes.bin"
  "$build/tools/publish/vexa-publish" --release "$release" --site "$work/site" --version "$n" \
    --version-text "1.$n" --base-url "$base" --package "pkg$n" --pictures "$pics" --force \
    --sign-key "$build/dev-release-key/release.key" >/dev/null
}

# --- the user's side ------------------------------------------------------
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
export VEXA_UPDATE_CHECK_URL="${base}update_check/update_info.php"
mkdir -p "$HOME"
install_dir="$HOME/Programs/VEXA"

shot() { sleep "${2:-1}"; import -window root "$out/$prefix$1.png"; echo "  $prefix$1.png"; }
# Clicks at (x, y) of the visible window titled $1; coordinates are those of
# the 100 % window.
click() {
  local id X Y
  # A window gone meanwhile (a download that ended first) takes no click.
  id=$(xdotool search --onlyvisible --name "^$1\$" | head -n 1 || true)
  [ -n "$id" ] || { echo "  (no window $1 to click)"; return 0; }
  eval "$(xdotool getwindowgeometry --shell "$id" | grep -E '^[XY]=')"
  xdotool mousemove $((X + $2 * scale)) $((Y + $3 * scale)) click 1
}
# Waits until the program shows a window named $2 (any visible one when
# empty), or gives up after 60 s.
wait_window() {
  local pid=$1 name=${2:-}
  for _ in $(seq 1 600); do
    if [ -n "$name" ]; then
      xdotool search --onlyvisible --name "^$name\$" >/dev/null 2>&1 && return 0
    else
      xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1 && return 0
    fi
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early" >&2; return 1; }
    sleep 0.1
  done
  echo "no window ${name:-of the program} appeared" >&2
  return 1
}
finish() {  # pid
  for _ in $(seq 1 600); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  echo "the program did not end" >&2
  return 1
}

echo "Install"
publish 1
mkdir -p "$work/download"
cp "$build/app/vexa" "$work/download/vexa-setup"
"$work/download/vexa-setup" & pid=$!
wait_window "$pid" "Vexa温馨提示："
shot 01-certificate-notice
xdotool key Return
wait_window "$pid" "安全警告"
shot 02-certificate-question
xdotool key alt+n                  # refused once: asked again, 是 still the default
sleep 0.5
wait_window "$pid" "安全警告"
shot 02-certificate-question-again
xdotool key Return
wait_window "$pid"
shot 03-installer
click "Vexa 安装" 300 20            # the title band: the window takes the keyboard
xdotool key Tab                    # from the folder field to browse
shot 03-installer-focus
xdotool key Tab                    # the check box
shot 03-installer-focus-check
xdotool key space                  # unchecked: install is disabled, its label stays
shot 03-installer-install-disabled
xdotool key space
click "Vexa 安装" 238 377           # show the agreement
shot 04-installer-agreement
click "Vexa 安装" 238 377
click "Vexa 安装" 579 19            # close: asks first
shot 05-close-confirmation
xdotool key Tab                    # the question has the keyboard: cancel, then exit
shot 05-close-confirmation-focus
click "Vexa" 289 118               # cancel
click "Vexa 安装" 200 329           # the folder field
xdotool key ctrl+a
xdotool type --delay 20 "$HOME/Programs"
shot 06-installer-folder-typed
click "Vexa 安装" 513 379           # install: the window says that the server is asked
shot 07-progress-asking 0.5
shot 07-progress-install 3
finish "$pid"
cat "$install_dir/setup-args.txt"

echo "Update"
publish 2
(cd "$install_dir" && exec ./KX.exe) & pid=$!
wait_window "$pid"
shot 08-upgrade-notes
click "Vexa 升级" 300 20
xdotool key Tab                    # from upgrade to minimise
shot 08-upgrade-notes-focus
click "Vexa 升级" 512 378           # upgrade now
shot 09-progress-update 2
click "Vexa 升级" 579 19            # close: asks first, work goes on meanwhile
shot 10-progress-close-confirmation
click "Vexa" 289 118
finish "$pid"

echo "Repair"
echo "damaged" > "$install_dir/data/readme.txt"
rm -f "$install_dir/data/quotes.bin"
rm -rf "$install_dir/tmp"            # nothing to take from the last download
"$install_dir/KX.exe" & pid=$!
wait_window "$pid"
shot 11-progress-repair 2
finish "$pid"

echo "Up to date"
rm -f "$install_dir/main-application-started.txt"
"$install_dir/KX.exe"
cat "$install_dir/main-application-started.txt"

echo "A file missing on the server"
publish 3
# The signed list is there (so the release is accepted); a file it names is not.
rm "$work/site/pkg3/data/quotes.bin" "$work/site/pkg3/data/quotes.bin.gz"
"$install_dir/KX.exe" & pid=$!
wait_window "$pid"
click "Vexa 升级" 512 378           # upgrade now
wait_window "$pid" "Vexa温馨提示："
shot 12-retry-question
xdotool key Escape                 # cancel: ends the program
finish "$pid"

echo "Takeover"
publish 4
mv "$install_dir/KX.exe" "$install_dir/OstrelKX.exe"
(cd "$install_dir" && exec ./OstrelKX.exe KXStart) & pid=$!
wait_window "$pid"                 # asking the server: the animation comes slowly
shot 13-takeover-asking 0.5
shot 13-takeover-notes 4
click "Vexa 升级" 512 378
shot 14-progress-takeover 3
finish "$pid"
echo "LoginSource.txt: $(cat "$install_dir/LoginSource.txt")"
tail -n 1 "$install_dir/setup-args.txt"
echo "Screenshots in $out"
