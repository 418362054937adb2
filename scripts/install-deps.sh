#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Idempotent: only missing packages are installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-translations-l10n libboost-dev libboost-thread-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libexpat1-dev openssl curl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nginx-light apache2 lighttpd lighttpd-mod-openssl imagemagick gzip fonts-wqy-microhei xvfb xauth xdotool python3 bc minisign rclone varnish hitch
  clang-14 libclang-rt-14-dev clang-tidy clang-format
  debootstrap patchelf lintian dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
