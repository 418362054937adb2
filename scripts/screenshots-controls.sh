#!/usr/bin/env bash
# Screenshots of the skin and every custom control, taken from real X11
# windows under Xvfb: out/screenshots/controls/*.png (or the folder given).
# The same build and fonts give the same pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VEXA_BUILD_DIR:-build}
out=${1:-out/screenshots/controls}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${VEXA_BUILD_TYPE:-RelWithDebInfo}
fi
cmake --build "$build" --target vexa_control_gallery

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A small animation for the picture control: a dot moving along a track.
frames=()
for x in 100 300 500; do
  convert -size 603x120 xc:'#ffffff' -fill '#dcd2c7' -draw 'roundrectangle 60,56 543,64 4,4' \
    -fill '#ef580c' -draw "circle $x,60 $x,74" "$work/frame$x.gif"
  frames+=("$work/frame$x.gif")
done
convert -delay 20 -loop 0 "${frames[@]}" "$work/play.gif"

mkdir -p "$out"
# Fixed screen and platform; no window manager, so windows sit where they ask.
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
  env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=1 QT_AUTO_SCREEN_SCALE_FACTOR=0 \
  "$build/tools/skin/vexa_control_gallery" "$out" "$work/play.gif"
