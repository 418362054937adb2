#!/usr/bin/env bash
# Checks the folder layering without a build: every project include
# ("<folder>/...") and every Qt include (<QString>, <QtWidgets/...>) of the
# product folders and tools/, and the vexa_<folder> and Qt libraries their
# CMakeLists.txt link. Prints one line per violation and fails if there is one.
#   scripts/check-layering.sh [source-root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# What each folder may include of the project (itself included); the data
# flows one way: app -> windows -> controls, app -> console -> session ->
# startup -> update -> transfer -> logging, and the core onto platform.
declare -A may=(
    [platform]="platform"
    [logging]="logging"
    [transfer]="transfer logging platform"
    [update]="update transfer logging platform"
    [startup]="startup update transfer logging platform"
    [session]="session startup update transfer logging platform"
    [console]="console session startup update transfer logging platform"
    [controls]="controls"
    [windows]="windows controls session startup update transfer logging platform"
    [app]="app windows console controls session startup update transfer logging platform"
    [tools]="tools windows console controls session startup update transfer logging platform"
)
qt_folders="controls windows app tools"
# Project folders an include can name; the product never includes test code.
project_folders="${!may[*]} tests bench fuzz resources"

folders=()
for f in "${!may[@]}"; do [ -d "$f" ] && folders+=("$f"); done
if [ ${#folders[@]} -eq 0 ]; then
    echo "check-layering: no product folder under $root" >&2
    exit 2
fi
mapfile -t folders < <(printf '%s\n' "${folders[@]}" | sort)

table=""
for f in "${!may[@]}"; do table+="$f=${may[$f]};"; done

mapfile -t sources < <(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' \
    -o -name '*.cc' -o -name '*.cxx' -o -name '*.inc' -o -name '*.ipp' \) | sort)
mapfile -t cmakes < <(find "${folders[@]}" -type f -name CMakeLists.txt | sort)

status=0
{
    # One "path:line:text" per include line; /dev/null keeps grep's file names on.
    if [ ${#sources[@]} -gt 0 ]; then
        grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' /dev/null "${sources[@]}" || true
    fi
    for c in "${cmakes[@]}"; do awk -v f="$c" '{ print f ":" FNR ":" "@cmake " $0 }' "$c"; done
} | awk -v table="$table" -v qt="$qt_folders" -v projects="$project_folders" \
    -v nsources="${#sources[@]}" -v ncmakes="${#cmakes[@]}" -v checked="${folders[*]}" '
    BEGIN {
        n = split(table, rows, ";")
        for (i = 1; i <= n; i++) {
            if (rows[i] == "") continue
            split(rows[i], kv, "=")
            allowed[kv[1]] = kv[2]
            m = split(kv[2], names, " ")
            for (j = 1; j <= m; j++) ok[kv[1], names[j]] = 1
        }
        m = split(qt, names, " "); for (j = 1; j <= m; j++) qtok[names[j]] = 1
        m = split(projects, names, " "); for (j = 1; j <= m; j++) project[names[j]] = 1
        bad = 0; includes = 0; links = 0
    }
    function report(where, folder, what, target) {
        if (folder == "platform") rule = "platform/ includes nothing of the project"
        else if (folder == "controls") rule = "controls/ includes Qt only"
        else if (folder target == "windowsconsole" || folder target == "consolewindows")
            rule = "windows/ and console/ never include each other"
        else rule = folder "/ may use only " allowed[folder]
        print where ": " folder "/ " what ", but " rule
        bad++
    }
    function report_qt(where, folder, what) {
        print where ": " folder "/ " what ", but only controls/, windows/, app/ and tools/ use Qt"
        bad++
    }
    function is_qt_header(name) {
        return name ~ /^Qt[A-Za-z0-9]*\// || name ~ /^Q[A-Z][A-Za-z0-9]*$/ || name ~ /^q[a-z0-9_]+\.h$/
    }
    # A path: line: text record; the folder is the first component of the path.
    {
        p1 = index($0, ":"); rest = substr($0, p1 + 1); p2 = index(rest, ":")
        path = substr($0, 1, p1 - 1); line = substr(rest, 1, p2 - 1); text = substr(rest, p2 + 1)
        folder = path; sub(/\/.*/, "", folder)
        where = path ":" line
        if (path != lastpath) { incall = 0; pending = ""; lastpath = path }
    }
    text !~ /^@cmake / {
        includes++
        if (!match(text, /[<"][^<>"]+[>"]/)) next
        name = substr(text, RSTART + 1, RLENGTH - 2)
        angled = substr(text, RSTART, 1) == "<"
        if (angled && is_qt_header(name)) {
            if (!(folder in qtok)) report_qt(where, folder, "includes <" name ">")
            next
        }
        if (index(name, "/") == 0) next
        top = name; sub(/\/.*/, "", top)
        if ((top in project) && !((folder, top) in ok))
            report(where, folder, "includes \"" name "\"", top)
        next
    }
    # CMake: the arguments of target_link_libraries(...) and vexa_library(...),
    # which may span lines; a target_link_libraries call names its target first.
    {
        text = substr(text, 8); sub(/#.*/, "", text)
        gsub(/\(/, " ( ", text); gsub(/\)/, " ) ", text)
        m = split(text, tok, /[ \t]+/)
        for (j = 1; j <= m; j++) {
            t = tok[j]
            if (t == "") continue
            if (!incall) {
                if (t == "target_link_libraries" || t == "vexa_library") { pending = t; continue }
                if (t == "(" && pending != "") { incall = 1; first = (pending == "target_link_libraries"); continue }
                pending = ""
                continue
            }
            if (t == ")") { incall = 0; pending = ""; continue }
            if (first) { first = 0; continue }
            if (t ~ /(^|[^A-Za-z0-9_])Qt6?::/) {
                links++
                if (!(folder in qtok)) report_qt(where, folder, "links " t)
                continue
            }
            if (match(t, /vexa_[a-z]+/)) {
                links++
                lib = substr(t, RSTART + 5, RLENGTH - 5)
                if ((lib in allowed) && !((folder, lib) in ok)) report(where, folder, "links vexa_" lib, lib)
            }
        }
    }
    END {
        printf "check-layering: %s: %d files (%d includes), %d CMakeLists.txt (%d linked libraries): ",
            checked, nsources, includes, ncmakes, links
        if (bad) { print bad " violation(s)"; exit 1 }
        print "layering holds"
    }' || status=$?
exit "$status"
