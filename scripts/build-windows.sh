#!/usr/bin/env bash
# Cross-builds the Windows program (vexa.exe, its stand-ins and its tests)
# with MinGW-w64 into build-win/ (VEXA_WINDOWS_BUILD_DIR to choose). It
# carries the development root certificate and release key of the Linux
# build in ${VEXA_BUILD_DIR:-build} (built first), so that the Linux
# publisher's releases serve both programs.
#   scripts/build-windows.sh [extra cmake --build arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
linux=$(realpath "${VEXA_BUILD_DIR:-build}")
windows=${VEXA_WINDOWS_BUILD_DIR:-build-win}
for f in "$linux/dev-ca/root_ca.crt" "$linux/dev-release-key/release.pub"; do
  [ -f "$f" ] || { echo "build-windows: $f missing (build the Linux side first)" >&2; exit 1; }
done
cmake -S . -B "$windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DVEXA_WINDOWS_UNITS=ON -DCMAKE_BUILD_TYPE=Release -DVEXA_LINUX_BUILD_DIR="$linux" \
  -DVEXA_ROOT_CA_CERT="$linux/dev-ca/root_ca.crt" \
  -DVEXA_RELEASE_PUBLIC_KEYS="$linux/dev-release-key/release.pub" ${VEXA_CMAKE_ARGS:-} >/dev/null
cmake --build "$windows" -j "$(nproc)" "$@"
