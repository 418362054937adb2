#!/usr/bin/env bash
# Makes the setup program as users get it, from a build: one folder that runs
# where it is unpacked, on a system without Qt, Boost, libcurl or OpenSSL,
# and its .tar.gz.
#
#   packaging/bundle.sh [OUT_DIR]        (cmake --build BUILD --target bundle)
#
# VEXA_BUILD_DIR names the build (default build/); OUT_DIR defaults to
# BUILD/bundle. VEXA_QT_PLUGIN_DIR and VEXA_QT_TRANSLATIONS_DIR name Qt's
# folders when they are not Debian's. Writes
#   OUT_DIR/vexa-VERSION-linux-ARCH/          the folder
#   OUT_DIR/vexa-VERSION-linux-ARCH.tar.gz    the archive users download
#   OUT_DIR/vexa-VERSION-linux-ARCH.debug     the program's debugging symbols
# and prints the sizes. The folder:
#   vexa              the program (run paths: $ORIGIN/lib)
#   qt.conf           points Qt at lib/qt6/ (plugins, translations)
#   lib/              every shared library a minimal system may lack
#                     (packaging/system-libraries.txt lists the others)
#   lib/qt6/plugins/  xcb and offscreen platforms, GIF and JPEG pictures,
#                     compose and IBus input
#   lib/fonts/        a CJK font for the Chinese texts, and fonts.conf: the
#                     fontconfig configuration (FONTCONFIG_FILE) for systems
#                     without /etc/fonts/fonts.conf
#   lib/licenses/     the copyright files of the Debian packages they come from
#   README.txt, vexa.1
# A release carries the program as KX.exe with qt.conf and lib/ beside it,
# so that the installed updater finds its libraries the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath "${VEXA_BUILD_DIR:-build}")
out=$(mkdir -p "${1:-$build/bundle}" && realpath "${1:-$build/bundle}")
program=$build/app/vexa

for tool in patchelf objcopy strip ldd; do
  command -v "$tool" >/dev/null || { echo "bundle: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "bundle: $program missing (build the vexa target first)" >&2; exit 1; }

# "vexa 1.0.0 (git abc1234)"
version_line=$(VEXA_UI=console "$program" --version)
version=$(echo "$version_line" | awk '{print $2}')
built_commit=$(echo "$version_line" | sed -n 's/.*(git \([0-9a-f]*\)).*/\1/p')
head_commit=$(git rev-parse --short=7 HEAD 2>/dev/null || true)
if [ -n "$built_commit" ] && [ -n "$head_commit" ] && [ "$built_commit" != "$head_commit" ]; then
  echo "bundle: note: $build was configured at commit $built_commit, the checkout is at" \
    "$head_commit (reconfigure for a version text that names it)" >&2
fi
arch=$(uname -m)
name=vexa-$version-linux-$arch
dir=$out/$name
rm -rf "$dir" "$dir.tar.gz" "$dir.debug"
mkdir -p "$dir/lib/qt6/plugins" "$dir/lib/qt6/translations" "$dir/lib/fonts" "$dir/lib/licenses"

qt_core=$(ldd "$program" | awk '$1 == "libQt6Core.so.6" {print $3}')
[ -n "$qt_core" ] || { echo "bundle: $program is not linked with Qt 6" >&2; exit 1; }
qt_plugins=${VEXA_QT_PLUGIN_DIR:-$(dirname "$(realpath "$qt_core")")/qt6/plugins}
qt_translations=${VEXA_QT_TRANSLATIONS_DIR:-/usr/share/qt6/translations}
font=${VEXA_BUNDLE_FONT:-/usr/share/fonts/truetype/wqy/wqy-microhei.ttc}
plugins=(
  platforms/libqxcb.so platforms/libqoffscreen.so
  imageformats/libqgif.so imageformats/libqjpeg.so
  platforminputcontexts/libcomposeplatforminputcontextplugin.so
  platforminputcontexts/libibusplatforminputcontextplugin.so
)

# The program, without its debugging symbols (kept beside the archive).
objcopy --only-keep-debug "$program" "$dir.debug"
chmod 644 "$dir.debug"
cp "$program" "$dir/vexa"
strip --strip-all "$dir/vexa"
objcopy --add-gnu-debuglink="$dir.debug" "$dir/vexa"
patchelf --set-rpath '$ORIGIN/lib' "$dir/vexa"

for p in "${plugins[@]}"; do
  [ -f "$qt_plugins/$p" ] || { echo "bundle: Qt plugin $qt_plugins/$p missing" >&2; exit 1; }
  mkdir -p "$dir/lib/qt6/plugins/$(dirname "$p")"
  cp "$qt_plugins/$p" "$dir/lib/qt6/plugins/$p"
  # A plugin finds the bundle's libraries three folders up.
  patchelf --set-rpath '$ORIGIN/../../..' "$dir/lib/qt6/plugins/$p"
done

# Every library the program and the plugins load, except the system's own.
declare -A system_libs=()
while read -r soname; do system_libs[$soname]=1; done < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' \
  packaging/system-libraries.txt | grep .)
is_system() { [ -n "${system_libs[$1]:-}" ]; }
declare -A sources=()
for elf in "$program" "${plugins[@]/#/$qt_plugins/}"; do
  while read -r soname arrow path _; do
    [ "$arrow" = "=>" ] || continue
    if [ "$path" = "not" ]; then
      echo "bundle: $elf needs $soname, which this system lacks" >&2
      exit 1
    fi
    is_system "$soname" || sources[$soname]=$path
  done < <(ldd "$elf")
done
for soname in "${!sources[@]}"; do
  cp -L "${sources[$soname]}" "$dir/lib/$soname"
  chmod 644 "$dir/lib/$soname"
  # Run paths are not inherited: each library finds its own dependencies
  # beside itself.
  patchelf --set-rpath '$ORIGIN' "$dir/lib/$soname"
done

cp "$root/packaging/bundle/qt.conf" "$dir/qt.conf"
cp "$qt_translations/qtbase_zh_CN.qm" "$dir/lib/qt6/translations/"
cp "$font" "$dir/lib/fonts/"
cp "$root/packaging/bundle/fonts.conf" "$dir/lib/fonts/fonts.conf"
cp "$root/packaging/bundle/README.txt" "$dir/README.txt"
cp "$root/packaging/man/vexa.1" "$dir/vexa.1"

# The licences of what comes along: each Debian package's copyright file
# (one dpkg query; merged /usr means a file may be known under either path).
copied=("${sources[@]}" "${plugins[@]/#/$qt_plugins/}" "$qt_translations/qtbase_zh_CN.qm" "$font")
queries=()
for f in "${copied[@]}"; do
  f=$(realpath "$f")
  queries+=("$f" "/usr${f#/usr}" "${f#/usr}")
done
declare -A licence_by_sum=()
owners=$(dpkg -S "${queries[@]}" 2>/dev/null || true)
for f in "${copied[@]}"; do
  f=$(realpath "$f")
  pkg=$(awk -v a="$f" -v b="/usr${f#/usr}" -v c="${f#/usr}" -F ': ' \
    '$2 == a || $2 == b || $2 == c {sub(/:.*/, "", $1); print $1; exit}' <<< "$owners")
  if [ -z "$pkg" ] || [ ! -f "/usr/share/doc/$pkg/copyright" ]; then
    echo "bundle: no Debian copyright file for $f" >&2
    exit 1
  fi
  [ -e "$dir/lib/licenses/$pkg" ] && continue
  # Packages of one source share one long file: a hard link to the first
  # copy (the publisher refuses symbolic links).
  sum=$(md5sum < "/usr/share/doc/$pkg/copyright" | cut -c1-32)
  if [ -n "${licence_by_sum[$sum]:-}" ]; then
    ln "$dir/lib/licenses/${licence_by_sum[$sum]}" "$dir/lib/licenses/$pkg"
  else
    cp "/usr/share/doc/$pkg/copyright" "$dir/lib/licenses/$pkg"
    licence_by_sum[$sum]=$pkg
  fi
done

# Each library the bundle's files ask for is in lib/ or the system's own.
for elf in "$dir/vexa" "$dir"/lib/*.so* "$dir"/lib/qt6/plugins/*/*.so; do
  for soname in $(objdump -p "$elf" | awk '$1 == "NEEDED" {print $2}'); do
    [ -f "$dir/lib/$soname" ] || is_system "$soname" ||
      { echo "bundle: $elf needs $soname, which the bundle lacks" >&2; exit 1; }
  done
done

chmod -R u=rwX,go=rX "$dir"
tar -C "$out" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$(stat -c %Y "$program")" \
  -cf - "$name" | gzip -n > "$dir.tar.gz"

glibc=$(for elf in "$dir/vexa" "$dir"/lib/*.so* "$dir"/lib/qt6/plugins/*/*.so; do
  objdump -T "$elf" | grep -o 'GLIBC_[0-9.]*'
done | sort -u -V | tail -1)
echo "bundle: $dir"
echo "bundle: $(find "$dir/lib" -maxdepth 1 -name '*.so*' | wc -l) libraries, ${#plugins[@]} Qt plugins; needs $glibc or later"
echo "bundle: folder $(du -sb "$dir" | cut -f1) bytes, archive $(stat -c %s "$dir.tar.gz") bytes ($dir.tar.gz)"
