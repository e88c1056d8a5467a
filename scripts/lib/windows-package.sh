#!/usr/bin/env bash
# Makes the installer and the portable zip from a built Windows tree:
#   windows-package.sh BUILD-DIR OUT-DIR
# writes OUT-DIR/quenda-<version>-setup.exe and OUT-DIR/quenda-<version>-win64.zip,
# staging in OUT-DIR/package, and prints the two files' names. Both hold the
# programs, CopyMemoryQuenda.dll, FFmpeg's DLLs and any runtime DLL they
# need, the shipped favourites and the licence texts. The installer puts the
# favourites into the program folder's favorites\ (so that a listener's own
# file in %APPDATA%\quenda comes first); the zip keeps them beside the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
for tool in makensis zip; do
  command -v $tool >/dev/null || { echo "windows-package: $tool is missing (scripts/install-deps.sh windows)" >&2; exit 2; }
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
ffmpeg=$(cache_value QUENDA_FFMPEG_WINDOWS)
{ [ -n "$version" ] && [ -d "$ffmpeg" ]; } || { echo "windows-package: no version or FFmpeg in $build" >&2; exit 1; }
name=quenda-$version-win64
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

# The licences: FFmpeg's (LGPL 2.1 or later, as built here), Debian's account
# of its authors and terms, and the notice of the MinGW-w64 runtime built into
# FFmpeg's DLLs and the programs; how FFmpeg was built and from which source;
# and the project's own terms, as its Debian package states them.
cp "$ffmpeg"/share/licenses/ffmpeg/{COPYING.LGPLv2.1,LICENSE.md,CREDITS} "$stage/licenses/FFmpeg/"
cp "$ffmpeg/share/licenses/ffmpeg/debian-copyright" "$stage/licenses/FFmpeg/copyright"
cp "$ffmpeg/BUILDINFO" "$stage/licenses/FFmpeg/BUILDINFO"
cp "$ffmpeg/share/licenses/mingw-w64/copyright" "$stage/licenses/mingw-w64/copyright"
awk '/^License: quenda-/ { on = 1 } on && /^$/ { exit } on' "$root/packaging/debian/copyright" \
  >"$stage/licenses/quenda.txt"
[ -s "$stage/licenses/quenda.txt" ] || { echo "windows-package: no licence text for the project" >&2; exit 1; }

"$root/scripts/lib/windows-imports.sh" "$stage" >/dev/null

# The portable zip: one folder, named like the file.
zip_file=$out/$name.zip
rm -f "$zip_file"
(cd "$work" && zip -q -r -9 -X "$zip_file" "$name")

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
setup=$out/quenda-$version-setup.exe
# Its warnings on standard error: standard output names the two files.
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" \
  -DICON="$root/player/shell/win32/quenda.ico" "$nsis/quenda.nsi" >&2

echo "$setup"
echo "$zip_file"
