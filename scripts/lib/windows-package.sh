#!/usr/bin/env bash
# Makes the Windows downloads from a built Windows tree:
#   windows-package.sh BUILD-DIR OUT-DIR
# writes, staging in OUT-DIR/package, and prints the names of:
#   OUT-DIR/quenda-<version>-setup.exe              the installer
#   OUT-DIR/quenda-<version>-win64.zip              the portable zip
#   OUT-DIR/ffmpeg-<ffmpeg version>-source.tar      the exact source of FFmpeg's DLLs
#   OUT-DIR/SHA256SUMS                              the three files' checksums
# The installer and the zip hold the programs, CopyMemoryQuenda.dll, FFmpeg's
# DLLs and any runtime DLL they need, the shipped favourites and the licence
# texts. The installer puts the favourites into the program folder's
# favorites\ (so that a listener's own file in %APPDATA%\quenda comes first);
# the zip keeps them beside the program.
# The same commit gives the same bytes whenever and wherever it is built:
# every file and archive member carries the commit's time
# (scripts/lib/source-date.sh), with fixed modes and owners, in sorted order.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
for tool in makensis zip tar sha256sum; do
  command -v $tool >/dev/null || { echo "windows-package: $tool is missing (scripts/install-deps.sh windows)" >&2; exit 2; }
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
ffmpeg=$(cache_value QUENDA_FFMPEG_WINDOWS)
{ [ -n "$version" ] && [ -d "$ffmpeg" ]; } || { echo "windows-package: no version or FFmpeg in $build" >&2; exit 1; }
name=quenda-$version-win64
SOURCE_DATE_EPOCH=$("$root/scripts/lib/source-date.sh")
export SOURCE_DATE_EPOCH
# Archives store local times: the same on every machine in UTC; file lists in
# the same order in every locale.
export TZ=UTC LC_ALL=C
work=$out/package
stage=$work/$name

rm -rf "$work"
mkdir -p "$stage/licenses/FFmpeg" "$stage/licenses/mingw-w64"
bin=$build/bin
cp "$bin/quenda.exe" "$bin/quenda-render.exe" "$bin/CopyMemoryQuenda.dll" "$stage/"
cp "$ffmpeg"/bin/*.dll "$stage/"
cp "$root/player/shell/My radio - Favorites.pls" "$stage/"

# Any DLL the programs or FFmpeg import that is neither in the package nor
# Windows' own comes from the MinGW-w64 toolchain (its C++ or thread runtime),
# round by round, since such a DLL may need another.
toolchain_dirs=(/usr/x86_64-w64-mingw32/lib /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
for _ in 1 2 3; do
  missing=$("$root/scripts/lib/windows-imports.sh" --missing "$stage")
  [ -n "$missing" ] || break
  while IFS= read -r dll; do
    found=$(find "${toolchain_dirs[@]}" -maxdepth 1 -iname "$dll" -print -quit)
    [ -n "$found" ] || { echo "windows-package: $dll is needed and not found" >&2; exit 1; }
    cp "$found" "$stage/"
  done <<<"$missing"
done

# The licences (licenses/README.txt tells which part is under which terms and
# where its source is): the project's own, the GNU GPL 3 or later; FFmpeg's
# (LGPL 2.1 or later, as built here), Debian's account of its authors and
# terms, how it was built and where its source is; libquadmath (LGPL 2.1 or
# later) and the GCC runtime, linked into the programs, with Debian's account
# of GCC's terms; and the notice of the MinGW-w64 runtime built into FFmpeg's
# DLLs and the programs.
ffmpeg_version=$(sed -n 's/^source: Debian source package ffmpeg //p' "$ffmpeg/BUILDINFO")
[ -n "$ffmpeg_version" ] || { echo "windows-package: no source version in $ffmpeg/BUILDINFO" >&2; exit 1; }
ffmpeg_plain=${ffmpeg_version#*:}
source_name=ffmpeg-$ffmpeg_plain-source
dscs=("$ffmpeg"/share/source/*.dsc)
[ -f "${dscs[0]}" ] || { echo "windows-package: no Debian source in $ffmpeg/share/source" >&2; exit 1; }
cc=x86_64-w64-mingw32-gcc-posix
gcc_package=$(dpkg -S "$(readlink -f "$("$cc" -print-file-name=libquadmath.a)")" | cut -d: -f1)
gcc_version=$(dpkg-query -W -f='${Version}' "$gcc_package")
gcc_source="$(dpkg-query -W -f='${source:Package} ${source:Version}' "$gcc_package") and $(dpkg-query -W -f='${Built-Using}' "$gcc_package" | sed 's/ *(= */ /; s/)//')"
fill() {
  sed -e "s|@VERSION@|$version|g; s|@FFMPEG_VERSION@|$ffmpeg_version|g; s|@FFMPEG_PLAIN_VERSION@|$ffmpeg_plain|g" \
    -e "s|@FFMPEG_SOURCE@|$source_name.tar|g; s|@DSC@|${dscs[0]##*/}|g" \
    -e "s|@GCC_PACKAGE@|$gcc_package|g; s|@GCC_VERSION@|$gcc_version|g; s|@GCC_SOURCE@|$gcc_source|g" "$1"
}
mkdir -p "$stage/licenses/quenda" "$stage/licenses/libquadmath"
fill "$root/packaging/windows/licenses-README.txt" >"$stage/licenses/README.txt"
cp "$root/LICENSE" "$stage/licenses/quenda/LICENSE.txt"
cp "$ffmpeg"/share/licenses/ffmpeg/{COPYING.LGPLv2.1,LICENSE.md,CREDITS} "$stage/licenses/FFmpeg/"
cp "$ffmpeg/share/licenses/ffmpeg/debian-copyright" "$stage/licenses/FFmpeg/copyright"
cp "$ffmpeg/BUILDINFO" "$stage/licenses/FFmpeg/BUILDINFO"
fill "$root/packaging/windows/ffmpeg-source-README.txt" >"$stage/licenses/FFmpeg/SOURCE.txt"
cp /usr/share/common-licenses/LGPL-2.1 "$stage/licenses/libquadmath/COPYING.LGPLv2.1"
cp "/usr/share/doc/$gcc_package/copyright" "$stage/licenses/libquadmath/copyright"
cp "$ffmpeg/share/licenses/mingw-w64/copyright" "$stage/licenses/mingw-w64/copyright"

"$root/scripts/lib/windows-imports.sh" "$stage" >/dev/null

# Fixed modes and the commit's time on everything staged: the zip and the
# installer store both.
find "$work" -type d -exec chmod 755 {} +
find "$work" -type f -exec chmod 644 {} +
find "$work" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# The portable zip: one folder, named like the file.
zip_file=$out/$name.zip
rm -f "$zip_file"
# Members in sorted order, without the extra fields (owners, access times).
(cd "$work" && find "$name" | sort | zip -q -9 -X -@ "$zip_file")

# The installer. The file lists: every staged file, the favourites into
# favorites\; the uninstaller removes those files and then the folders, deepest
# first, each only if empty.
nsis=$work/nsis
mkdir -p "$nsis"
winpath() { printf '%s' "${1//\//\\}"; }
(
  cd "$stage"
  find . -type f | sort | while IFS= read -r f; do
    f=${f#./}
    dir=$(dirname "$f")
    case "$f" in *.pls) dir=favorites ;; esac
    # $INSTDIR is the installer's own variable, written as it stands.
    # shellcheck disable=SC2016
    if [ "$dir" = . ]; then target='$INSTDIR'; else target="\$INSTDIR\\$(winpath "$dir")"; fi
    printf 'SetOutPath "%s"\nFile "%s"\n' "$target" "$stage/$f"
  done
) >"$nsis/install-files.nsh"
(
  cd "$stage"
  find . -type f | sort | while IFS= read -r f; do
    f=${f#./}
    case "$f" in *.pls) f="favorites/$(basename "$f")" ;; esac
    # shellcheck disable=SC2016  # the installer's own variable
    printf 'Delete "$INSTDIR\\%s"\n' "$(winpath "$f")"
  done
  { find . -mindepth 1 -type d -printf '%P\n'; echo favorites; } | sort -r | while IFS= read -r d; do
    # shellcheck disable=SC2016  # the installer's own variable
    printf 'RMDir "$INSTDIR\\%s"\n' "$(winpath "$d")"
  done
) >"$nsis/uninstall-files.nsh"
cp "$root/packaging/windows/quenda.nsi" "$nsis/"
# The licence page shows the GPL with Windows' line ends.
sed 's/$/\r/' "$root/LICENSE" >"$nsis/LICENSE.txt"
setup=$out/quenda-$version-setup.exe
# Its warnings on standard error: standard output names the two files.
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" -DLICENSE="$nsis/LICENSE.txt" \
  -DICON="$root/player/shell/win32/quenda.ico" "$nsis/quenda.nsi" >&2

# FFmpeg's exact source, as Debian publishes it, with the build's script and
# configuration: one tar, its members sorted, with the commit's time and no
# owner (the tarballs in it are compressed already).
src_stage=$work/$source_name
mkdir -p "$src_stage/scripts/lib"
cp "$ffmpeg"/share/source/* "$src_stage/"
cp "$ffmpeg/BUILDINFO" "$src_stage/"
fill "$root/packaging/windows/ffmpeg-source-README.txt" >"$src_stage/README.txt"
cp "$root/scripts/ffmpeg-windows.sh" "$src_stage/scripts/"
cp "$root/scripts/lib/debian-source.sh" "$src_stage/scripts/lib/"
chmod 755 "$src_stage/scripts/ffmpeg-windows.sh"
source_tar=$out/$source_name.tar
rm -f "$source_tar"
tar -C "$work" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
  --mode=go-w,a+rX --format=gnu -cf "$source_tar" "$source_name"

(cd "$out" && sha256sum -- "${setup##*/}" "${zip_file##*/}" "${source_tar##*/}" >SHA256SUMS)

echo "$setup"
echo "$zip_file"
echo "$source_tar"
echo "$out/SHA256SUMS"
