#!/usr/bin/env bash
# Runs a command on a display of its own: Xvfb with the openbox window
# manager, as a user's desktop has one (it reparents, places and moves the
# windows; without one a window sits exactly where it asks). DISPLAY is set
# for the command and QT_QPA_PLATFORM=xcb; both end with it.
#   scripts/with-window-manager.sh [--screen WxHxD] COMMAND [ARG...]
# Exits 77 (a skipped test) when Xvfb or openbox is missing (scripts/install-deps.sh test).
set -euo pipefail
screen=1024x768x24
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null || { echo "with-window-manager: no $tool (scripts/install-deps.sh test)" >&2; exit 77; }
done
work=$(mktemp -d)
xvfb="" wm=""
cleanup() {
  [ -z "$wm" ] || kill "$wm" 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "with-window-manager: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -dc 0-9 < "$work/display")"

# The configuration of the Debian package (/etc/xdg/openbox), not the user's.
XDG_CONFIG_HOME="$work/config" openbox --sm-disable --startup "touch $work/ready" \
  >"$work/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 1 300); do
  [ -e "$work/ready" ] && break
  kill -0 "$wm" 2>/dev/null || { cat "$work/openbox.log" >&2; exit 1; }
  sleep 0.1
done
[ -e "$work/ready" ] || { echo "with-window-manager: openbox did not start" >&2; exit 1; }

status=0
QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
