#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through
# CTest, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (skip that with VEXA_TEST_ASAN=0). Before the
# tests: the layering and clang-tidy checks.
# Tests start their own servers (nginx, Apache, lighttpd, Varnish, the scriptable HTTPS server) on
# 127.0.0.1. Extra arguments go to both ctest runs (e.g. -R Console).
# The bundle tests (label bundle) run the program as users get it in a fresh
# Debian 12 root: they need root (else they skip), and the first run makes
# that root with debootstrap (about 2 minutes, cached in /var/cache/vexa-test-root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${VEXA_BUILD_DIR:-build}
# Guard rails before the tests: folder layering, and clang-tidy over the
# product sources (skip the latter with VEXA_TEST_TIDY=0).
scripts/check-layering.sh
if [ "${VEXA_TEST_TIDY:-1}" != 0 ]; then VEXA_BUILD_DIR="$build" scripts/check-tidy.sh; fi
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

if [ "${VEXA_TEST_ASAN:-1}" != 0 ]; then
  [ -f build-asan/build.ninja ] || cmake --preset asan
  cmake --build build-asan -j "$(nproc)"
  ctest --preset asan -j "$(nproc)" --timeout 900 "$@"
fi
