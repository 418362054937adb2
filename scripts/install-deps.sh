#!/usr/bin/env bash
# Installs the Debian 12 packages one job needs; only missing ones, so a
# second run changes nothing.
#
#   scripts/install-deps.sh demo    build the program and run scripts/demo.sh
#   scripts/install-deps.sh test    everything scripts/test.sh runs (default)
#
# Package maintainer scripts would start the servers they bring (nginx,
# Apache, lighttpd, Varnish, hitch) as system services on every interface and
# enable them for every boot. The project runs its own on 127.0.0.1 instead,
# so while apt works a temporary /usr/sbin/policy-rc.d refuses every start
# (an existing one of the machine's admin is left as it is), and the services
# of packages this run installed are disabled and stopped afterwards.
# Services that were installed before are not touched.
#
# VEXA_DEPS_ROOT=DIR works on the Debian system in DIR (through chroot)
# instead of this one; the tests use it on a fresh root. Sourced, the script
# only defines its functions (deps_install PACKAGE...).
set -euo pipefail

deps_build=(
  build-essential cmake ninja-build pkg-config git python3 openssl
  qt6-base-dev libboost-dev libboost-thread-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libexpat1-dev libacl1-dev
  # Where the X server shows a window (windows/skinned_dialog.cpp).
  libxcb1-dev
  # find_package(GTest REQUIRED): the tests are part of every build.
  libgtest-dev libgmock-dev googletest
)
deps_demo=(
  "${deps_build[@]}"
  # Qt's own texts in Chinese, the demo's server, its pictures, its signature check.
  qt6-translations-l10n nginx-light imagemagick fonts-wqy-microhei minisign
)
deps_test=(
  "${deps_demo[@]}"
  curl gzip bc libbenchmark-dev
  apache2 lighttpd lighttpd-mod-openssl varnish hitch rclone
  # A real proxy for the tests behind one (htpasswd for its basic auth).
  squid apache2-utils
  # openbox: the window tests run under a real window manager.
  xvfb xauth xdotool openbox
  # setfacl: folders others may write through an access control list.
  acl
  clang-14 libclang-rt-14-dev clang-tidy clang-format
  debootstrap patchelf lintian dpkg-dev
  # The Windows build of the unit tests, run under Wine.
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev wine64 googletest
)

# The services of the servers the project runs itself. Told apart by their
# unit or init script, whichever package brings it (nginx-light's comes with
# nginx).
deps_units=(nginx apache2 apache-htcacheclean lighttpd varnish varnishncsa hitch squid)

deps_root=${VEXA_DEPS_ROOT:-}
deps_sudo=""
[ "$(id -u)" -eq 0 ] || deps_sudo="sudo"
deps_policy=${deps_root%/}/usr/sbin/policy-rc.d
deps_policy_mark="# vexa install-deps.sh: no service starts while packages are installed"

# Runs a command on the target system, as root.
deps_run() {
  if [ -n "$deps_root" ]; then
    $deps_sudo chroot "$deps_root" "$@"
  else
    $deps_sudo "$@"
  fi
}

# Looks at the target system (sudo only where chroot needs it).
deps_look() {
  if [ -n "$deps_root" ]; then
    $deps_sudo chroot "$deps_root" "$@"
  else
    "$@"
  fi
}

deps_unit_present() {
  deps_look test -e "/lib/systemd/system/$1.service" -o -e "/etc/init.d/$1"
}

deps_installed() {
  # shellcheck disable=SC2016
  deps_look dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed
}

# Writes the temporary policy-rc.d unless one exists (O_EXCL through
# noclobber, so an admin's file appearing meanwhile is not overwritten).
deps_policy_on() {
  deps_policy_ours=0
  if [ -e "$deps_policy" ] || [ -L "$deps_policy" ]; then
    echo "install-deps: keeping the existing $deps_policy"
    return 0
  fi
  # shellcheck disable=SC2016
  if printf '#!/bin/sh\n%s\nexit 101\n' "$deps_policy_mark" |
      $deps_sudo sh -c 'set -C && cat > "$1" && chmod 755 "$1"' sh "$deps_policy" 2>/dev/null; then
    deps_policy_ours=1
  fi
}

deps_policy_off() {
  [ "${deps_policy_ours:-0}" = 1 ] || return 0
  if grep -qxF "$deps_policy_mark" "$deps_policy" 2>/dev/null; then
    $deps_sudo rm -f "$deps_policy"
  fi
  deps_policy_ours=0
}

# Disables a unit and stops it: systemctl where systemd runs, else the
# files systemd and sysvinit read at boot.
deps_disable() {
  local unit=$1
  if deps_look test -d /run/systemd/system; then
    if deps_look systemctl cat "$unit.service" >/dev/null 2>&1; then
      deps_run systemctl disable --now "$unit.service" || true
    fi
    return 0
  fi
  if deps_look test -f "/lib/systemd/system/$unit.service"; then
    if deps_look sh -c 'command -v systemctl' >/dev/null; then
      deps_run systemctl disable "$unit.service" || true
    else
      deps_run deb-systemd-helper disable "$unit.service" || true
    fi
  fi
  if deps_look test -x "/etc/init.d/$unit"; then
    deps_run update-rc.d "$unit" disable >/dev/null 2>&1 || true
    if deps_run "/etc/init.d/$unit" status >/dev/null 2>&1; then
      deps_run "/etc/init.d/$unit" stop || true
    fi
  fi
}

deps_install() {
  local p unit missing=() fresh_units=()
  for p in "$@"; do deps_installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  for unit in "${deps_units[@]}"; do deps_unit_present "$unit" || fresh_units+=("$unit"); done

  echo "Installing: ${missing[*]}"
  deps_policy_on
  # Removed even when apt fails or the script is interrupted.
  trap deps_policy_off EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # Another apt (an unattended upgrade, a second terminal) may hold the
  # package lock: wait for it as apt can, rather than fail at once.
  local lock=(-o DPkg::Lock::Timeout=600)
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -q --no-install-recommends)
  local status=0
  if ! deps_run "${apt[@]}" "${missing[@]}"; then
    deps_run apt-get "${lock[@]}" update -q && deps_run "${apt[@]}" "${missing[@]}" || status=$?
  fi
  for unit in "${fresh_units[@]}"; do
    if deps_unit_present "$unit"; then deps_disable "$unit"; fi
  done
  deps_policy_off
  trap - EXIT INT TERM
  return "$status"
}

deps_main() {
  local profile=${1:-test}
  [ $# -le 1 ] || profile=
  case "$profile" in
    demo) deps_install "${deps_demo[@]}" ;;
    test) deps_install "${deps_test[@]}" ;;
    *) echo "usage: scripts/install-deps.sh [demo|test]" >&2; return 2 ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  deps_main "$@"
fi
