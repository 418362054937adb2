#!/usr/bin/env bash
# Checks that the tracked C++ sources keep the house style of .clang-format;
# prints the differences and fails if a file would change. Fix with
# `clang-format -i FILE` (or `git clang-format` before a commit).
#   scripts/check-format.sh [file ...]    default: every tracked *.cpp and *.h
set -euo pipefail
cd "$(dirname "$0")/.."

# The Debian package clang-format and clang-format-14 format alike; a
# different major version may not, so name the one the style is kept with.
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
    echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    # Tracked files only (build folders and scratch files are not the
    # project's); one deleted in the work tree is skipped.
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' | while IFS= read -r f; do
        [ -f "$f" ] && printf '%s\n' "$f"
    done)
fi
[ ${#files[@]} -gt 0 ] || exit 0

# One run per batch of files; --dry-run -Werror reports every file that would
# change and fails the run if there is one.
if ! printf '%s\0' "${files[@]}" |
    xargs -0 -n 50 -P "$(nproc)" "$format" --style=file --dry-run -Werror; then
    echo "check-format: the files above differ from .clang-format (fix: clang-format -i FILE)" >&2
    exit 1
fi
