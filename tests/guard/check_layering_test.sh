#!/usr/bin/env bash
# scripts/check-layering.sh passes on the tree, and on a copy of it catches
# each kind of forbidden include or link, naming the file and line, while
# leaving allowed ones alone.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
check="$src/scripts/check-layering.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$check" "$src"

folders=(platform logging transfer update startup session console controls windows app tools)
copy="$tmp/tree"
mkdir "$copy"
for f in "${folders[@]}"; do
    if [ -d "$src/$f" ]; then cp -r "$src/$f" "$copy/"; fi
done
"$check" "$copy" > /dev/null

# file | text added to it (\n: line break) | expected report, "" if allowed
cases=(
    'logging/injected.cpp|#include "update/md5.h"|logging/injected.cpp:1: logging/ includes "update/md5.h"'
    'update/injected.cpp|#include <string>\n#include "startup/globals.h"|update/injected.cpp:2: update/ includes "startup/globals.h"'
    'platform/injected.h|#pragma once\n#  include "logging/logger.h"|platform/injected.h:2: platform/ includes "logging/logger.h", but platform/ includes nothing'
    'transfer/injected.cpp|#include "tests/support/test_server.h"|transfer/injected.cpp:1: transfer/ includes "tests/support/test_server.h"'
    'session/injected.cpp|#include <QString>|session/injected.cpp:1: session/ includes <QString>, but only'
    'startup/injected.h|#include <QtWidgets/QWidget>|startup/injected.h:1: startup/ includes <QtWidgets/QWidget>'
    'console/injected.cpp|#include "windows/progress_window.h"|console/injected.cpp:1: console/ includes "windows/progress_window.h", but windows/ and console/ never'
    'windows/injected.cpp|#include "console/terminal.h"|windows/injected.cpp:1: windows/ includes "console/terminal.h", but windows/ and console/ never'
    'controls/injected.cpp|#include "session/install_session.h"|controls/injected.cpp:1: controls/ includes "session/install_session.h", but controls/ includes Qt only'
    'transfer/CMakeLists.txt|target_link_libraries(vexa_transfer PRIVATE vexa_update)|: transfer/ links vexa_update'
    'update/CMakeLists.txt|target_link_libraries(vexa_update\n  PRIVATE\n    Qt6::Core)|: update/ links Qt6::Core, but only'
    'session/injected.cpp|#include <queue>\n#include "vexa/build_config.h"\n#include "startup/globals.h"\n// #include "windows/x.h"|'
    'windows/injected.cpp|#include <QWidget>\n#include "session/install_session.h"\n#include "controls/button_st.h"|'
    'console/CMakeLists.txt|target_link_libraries(vexa-console PRIVATE vexa_console vexa_session)|'
)

failures=0
for row in "${cases[@]}"; do
    IFS='|' read -r file text expected <<< "$row"
    target="$copy/$file"
    saved=""
    if [ -f "$target" ]; then saved="$tmp/saved"; cp "$target" "$saved"; fi
    printf '%b\n' "$text" >> "$target"
    rc=0
    out=$("$check" "$copy" 2>&1) || rc=$?
    if [ -n "$saved" ]; then mv "$saved" "$target"; else rm "$target"; fi
    if [ -z "$expected" ]; then
        if [ "$rc" -ne 0 ]; then
            echo "FAIL: allowed text in $file was reported:"; echo "$out"; failures=$((failures + 1))
        fi
    elif [ "$rc" -ne 1 ] || ! grep -qF -- "$expected" <<< "$out"; then
        echo "FAIL: $file: expected exit 1 and \"$expected\", got exit $rc:"; echo "$out"
        failures=$((failures + 1))
    elif [ "$(grep -c ': .*/ \(includes\|links\) ' <<< "$out")" -ne 1 ]; then
        echo "FAIL: $file: more than the one violation reported:"; echo "$out"; failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "check-layering: ${#cases[@]} cases as expected"
exit $((failures > 0))
