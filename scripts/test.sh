#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through
# CTest, then the Windows program vexa.exe and its unit and end-to-end tests,
# cross-built and run under Wine (skip that with VEXA_TEST_WINDOWS=0; folder
# build-win, with its own Wine prefix inside), then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (skip that with VEXA_TEST_ASAN=0), then the
# tests labelled threads built with ThreadSanitizer (skip that with
# VEXA_TEST_TSAN=0). Every build treats warnings as errors. Before the tests:
# the layering, formatting and clang-tidy checks.
# Tests start their own servers (nginx, Apache, lighttpd, Varnish, the scriptable HTTPS server) on
# 127.0.0.1. Extra arguments go to every ctest run (e.g. -R Console).
# The bundle tests (label bundle) run the program as users get it in a fresh
# Debian 12 root: they need root (else they skip), and the first run makes
# that root with debootstrap (about 2 minutes, cached in /var/cache/vexa-test-root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
build=${VEXA_BUILD_DIR:-build}
# build.sh configures only a new folder; an existing one gets the option here
# (a no-op re-configuration when it is already set).
if [ -f "$build/build.ninja" ]; then cmake -S . -B "$build" -DVEXA_WERROR=ON >/dev/null; fi
VEXA_CMAKE_ARGS="-DVEXA_WERROR=ON ${VEXA_CMAKE_ARGS:-}" scripts/build.sh
# Guard rails before the tests: folder layering, the house format, and
# clang-tidy over the product sources (skip the latter with VEXA_TEST_TIDY=0).
scripts/check-layering.sh
scripts/check-format.sh
if [ "${VEXA_TEST_TIDY:-1}" != 0 ]; then VEXA_BUILD_DIR="$build" scripts/check-tidy.sh; fi
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"

if [ "${VEXA_TEST_WINDOWS:-1}" != 0 ]; then
  VEXA_BUILD_DIR="$build" VEXA_CMAKE_ARGS="-DVEXA_WERROR=ON" scripts/build-windows.sh
  ctest --test-dir build-win --output-on-failure -j "$(nproc)" "$@"
fi

# The sanitizer presets are configured on every run so that an existing
# folder picks up changes of the presets.
if [ "${VEXA_TEST_ASAN:-1}" != 0 ]; then
  cmake --preset asan >/dev/null
  cmake --build build-asan -j "$(nproc)"
  ctest --preset asan -j "$(nproc)" --timeout 900 "$@"
fi
if [ "${VEXA_TEST_TSAN:-1}" != 0 ]; then
  cmake --preset tsan >/dev/null
  cmake --build build-tsan -j "$(nproc)"
  ctest --preset tsan -j "$(nproc)" --timeout 900 "$@"
fi
