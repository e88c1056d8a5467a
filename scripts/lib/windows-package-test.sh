#!/usr/bin/env bash
# The Windows downloads as a listener meets them, under Wine in a prefix of
# this test's own (a fresh one: the machine's other prefixes are not touched):
#   - SHA256SUMS beside them matches the files;
#   - the packages carry the project's licence and an index of every part's
#     terms; FFmpeg's source archive unpacks with dpkg-source into the
#     version that the DLLs' BUILDINFO names;
#   - every import table in the zip is satisfied by the zip and Windows;
#   - the installer, run silently, writes the files, the Start menu shortcut
#     and the Apps & features entry; the installed quenda-render.exe answers
#     --version; the installed quenda.exe shows the picker with the shipped
#     favourites (on Xvfb, read with window_probe.exe);
#   - the silent uninstall leaves nothing of the program (files, shortcut,
#     registry) and keeps the listener's favourites in %APPDATA%\quenda;
#   - the zip, unpacked into a folder whose name has spaces and non-ASCII
#     letters, renders a file with quenda-render.exe.
# Prints what it runs and what came back, as a transcript.
#   windows-package-test.sh SETUP.EXE ZIP WINDOW-PROBE.EXE
#   windows-package-test.sh --build BUILD-DIR WINDOW-PROBE.EXE
# The files beside SETUP.EXE are FFmpeg's source archive and SHA256SUMS, as
# scripts/lib/windows-package.sh writes them. The second form first makes
# them from the built tree, into the test's own folder (CTest's form: it
# writes nothing into the build).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_run=$root/scripts/lib/wine-run
for tool in Xvfb unzip ffmpeg makensis zip dpkg-source; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

work=$(mktemp -d /tmp/quenda-package-test-XXXXXX)
if [ "$1" = --build ]; then
  files=$("$root/scripts/lib/windows-package.sh" "$2" "$work/out") || { rm -rf "$work"; echo "FAIL: no package" >&2; exit 1; }
  setup=$(sed -n 1p <<<"$files") zip_file=$(sed -n 2p <<<"$files")
else
  setup=$(realpath "$1") zip_file=$(realpath "$2")
fi
probe=$(realpath "$3")
# wine-run looks for the build's DLLs in ../bin from a program's folder: from
# here it finds none, so the installed programs use their own.
cd "$work" || exit 1
export QUENDA_WINEPREFIX=$work/prefix
# shellcheck source=wine-env.sh
. "$root/scripts/lib/wine-env.sh"
base_prefix=$WINEPREFIX
WD_DIR=$work/desktop
mkdir -p "$WD_DIR"
# shellcheck source=wine-desktop.sh
. "$root/scripts/lib/wine-desktop.sh"
LR_DIR=$work
# shellcheck source=local-radio.sh
. "$root/scripts/lib/local-radio.sh"
player_pid=
cleanup() {
  [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null
  wd_stop
  WINEPREFIX=$base_prefix wineserver -k 2>/dev/null
  if [ -n "${QUENDA_TEST_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Shows a command as typed, then runs it.
say() { printf '$ %s\n' "$*"; }

program_files="$WINEPREFIX/drive_c/Program Files/quenda"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Halvane Ostrel Vantle Quenda.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\quenda'
reg_query() { wine reg query "$@" /reg:64 2>/dev/null | tr -d '\r'; }

echo "== checksums"
downloads=$(dirname "$setup")
(cd "$downloads" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not match the downloads"
for f in "$setup" "$zip_file"; do
  grep -q "  ${f##*/}\$" "$downloads/SHA256SUMS" || fail "SHA256SUMS does not list ${f##*/}"
done

echo "== import tables"
unzip -q "$zip_file" -d "$work/imports" || fail "the zip does not unpack"
"$root/scripts/lib/windows-imports.sh" "$work/imports"/* || fail "a DLL is needed from outside the package"

echo "== licences"
licenses=$(ls -d "$work/imports"/*/licenses)
cmp "$root/LICENSE" "$licenses/quenda/LICENSE.txt" || fail "the package's licenses\\quenda\\LICENSE.txt is not the project's LICENSE"
for part in quenda/LICENSE.txt FFmpeg/COPYING.LGPLv2.1 FFmpeg/SOURCE.txt libquadmath/COPYING.LGPLv2.1 libquadmath/copyright \
  mingw-w64/copyright; do
  [ -s "$licenses/$part" ] || fail "the package has no licenses\\${part//\//\\}"
  grep -qF "${part//\//\\}" "$licenses/README.txt" || fail "licenses\\README.txt does not name ${part//\//\\}"
done
grep -q 'GNU General Public License, version 3 or (at your' "$licenses/README.txt" ||
  fail "licenses\\README.txt does not give the program's licence"
(cd "$licenses" && find . -type f -printf '%P\n' | sort)

echo "== FFmpeg's source"
# Named in the licences, beside the downloads, and unpacked into the version
# the DLLs were built from.
names=$(sed -n 's/.*\(ffmpeg-[^ ,]*-source\.tar\).*/\1/p' "$licenses/README.txt")
source_tar=$(sed -n 1p <<<"$names")
if [ -z "$source_tar" ] || [ ! -f "$downloads/$source_tar" ]; then
  fail "no FFmpeg source archive '$source_tar' beside the downloads"
fi
grep -q "  $source_tar\$" "$downloads/SHA256SUMS" || fail "SHA256SUMS does not list $source_tar"
mkdir -p "$work/ffmpeg-source"
tar -C "$work/ffmpeg-source" -xf "$downloads/$source_tar" || fail "$source_tar does not unpack"
source_dir=$(ls -d "$work/ffmpeg-source"/*)
cmp "$source_dir/BUILDINFO" "$licenses/FFmpeg/BUILDINFO" || fail "the archive's BUILDINFO is not the DLLs'"
(cd "$source_dir" && dpkg-source -x ./*.dsc "$work/ffmpeg-tree" >"$work/dpkg-source.log" 2>&1) ||
  { cat "$work/dpkg-source.log"; fail "dpkg-source cannot unpack $source_tar"; }
unpacked=$(dpkg-parsechangelog -l "$work/ffmpeg-tree/debian/changelog" -S Version)
built=$(sed -n 's/^source: Debian source package ffmpeg //p' "$licenses/FFmpeg/BUILDINFO")
echo "$source_tar: ffmpeg $unpacked; the DLLs' BUILDINFO: ffmpeg $built"
if [ -z "$built" ] || [ "$unpacked" != "$built" ]; then
  fail "the source is ffmpeg $unpacked, the DLLs were built from '$built'"
fi
[ -x "$work/ffmpeg-tree/configure" ] || fail "the unpacked source has no configure"
rm -rf "$work/ffmpeg-source" "$work/ffmpeg-tree"

version=$(basename "$setup" | sed 's/^quenda-\(.*\)-setup\.exe$/\1/')
echo "== the installer's own version resource"
# Its string table, in UTF-16: each name followed by its value.
resource=$(strings -el "$setup" | grep -A1 -x -E 'ProductName|ProductVersion|FileVersion|CompanyName')
echo "$resource" | grep -v -x -- --
for pair in "ProductName Halvane Ostrel Vantle Quenda" "ProductVersion $version" "FileVersion $version" \
  "CompanyName The Halvane Ostrel Vantle Quenda project"; do
  value=$(grep -A1 -x "${pair%% *}" <<<"$resource" | tail -n 1)
  [ "$value" = "${pair#* }" ] || fail "the resource lacks $pair"
done

"$root/scripts/lib/wine-prefix.sh" create || fail "no Wine prefix"
# What the registry says of quenda before the install (the prefix's own sound
# settings): afterwards it may say no more.
registry_quenda() { grep -ih quenda "$WINEPREFIX"/*.reg | sort; }
registry_quenda >"$work/registry-before"
"$root/scripts/lib/wine-prefix.sh" start

echo "== silent install"
say "quenda-setup.exe /S"
"$wine_run" "$setup" /S || fail "the installer ended with $?"
# Every file of the zip, the favourites under favorites\, and the uninstaller.
(cd "$work/imports"/* && find . -type f -printf '%P\n') | sed 's|^\([^/]*\.pls\)$|favorites/\1|' | sort >"$work/expected"
echo uninstall.exe >>"$work/expected"
sort -o "$work/expected" "$work/expected"
(cd "$program_files" && find . -type f -printf '%P\n' | sort) >"$work/installed" || fail "nothing in Program Files"
say "dir /s /b \"C:\\Program Files\\quenda\""
sed 's|^|C:\\Program Files\\quenda\\|; s|/|\\|g' "$work/installed"
diff -u "$work/expected" "$work/installed" || fail "the installed files differ from the package's"
[ -f "$shortcut" ] || fail "no Start menu shortcut"
say "dir \"%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs\""
basename "$shortcut"
# It starts the installed player (the target, in the link's ANSI part) and
# takes its icon from it (the icon's place, in UTF-16 behind a length).
player_path='C:\Program Files\quenda\quenda.exe'
grep -qxF "$player_path" <<<"$(strings "$shortcut")" || fail "the shortcut does not start $player_path"
grep -qE "^.?${player_path//\\/\\\\}$" <<<"$(strings -el "$shortcut")" ||
  fail "the shortcut does not take its icon from $player_path: $(strings -el "$shortcut")"
say "reg query $uninstall_key"
entry=$(reg_query "$uninstall_key")
echo "$entry"
for value in 'DisplayName +REG_SZ +Halvane Ostrel Vantle Quenda$' 'DisplayVersion +REG_SZ +[0-9]+\.[0-9]+\.[0-9]+$' \
  'Publisher +REG_SZ +The Halvane Ostrel Vantle Quenda project$' 'DisplayIcon +REG_SZ +C:\\Program Files\\quenda\\quenda\.exe,0$' \
  'UninstallString +REG_SZ +"C:\\Program Files\\quenda\\uninstall\.exe"$' 'EstimatedSize +REG_DWORD +0x[0-9a-f]+$'; do
  grep -Eq "^ +$value" <<<"$entry" || fail "the uninstall entry lacks /$value/"
done
# The size, in KiB, is that of the installed files.
size_kib=$(printf '%d' "$(sed -n 's/.*EstimatedSize *REG_DWORD *//p' <<<"$entry")")
actual_kib=$(find "$program_files" -type f -printf '%s\n' | awk '{ n += $1 } END { print int(n / 1024) }')
{ [ $((size_kib - actual_kib)) -le 8 ] && [ $((actual_kib - size_kib)) -le 8 ]; } ||
  fail "EstimatedSize $size_kib KiB, the files take $actual_kib KiB"

echo "== the installed programs"
say "\"C:\\Program Files\\quenda\\quenda-render.exe\" --version"
answer=$("$wine_run" "C:\\Program Files\\quenda\\quenda-render.exe" --version | tr -d '\r') || fail "--version failed"
echo "$answer"
grep -qx "quenda-render $version" <<<"$answer" || fail "--version does not give the package's version"

# The player on a desktop of its own, a sound card that plays nowhere for its
# start-up probe: the picker shows the twelve entries of the shipped favourites.
wd_start || fail "no Wine desktop"
export ALSA_CONFIG_PATH=$work/asound.conf
printf '</usr/share/alsa/alsa.conf>\npcm.!default { type null }\n' >"$ALSA_CONFIG_PATH"
say "\"C:\\Program Files\\quenda\\quenda.exe\""
"$wine_run" "C:\\Program Files\\quenda\\quenda.exe" >"$work/player.out" 2>&1 &
player_pid=$!
main="Halvane Ostrel Vantle Quenda"
probe() { "$wine_run" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
tree_holds() { [ "$(probe count "$main" 8)" = 12 ]; }
lr_wait_for 60 tree_holds || fail "no picker with the twelve shipped stations: $(probe describe "$main"; cat "$work/player.out")"
probe describe "$main" | grep -E '^(window|child .*SysTreeView32)' | cut -c1-110
echo "(the tree holds $(probe count "$main" 8) items)"
kill -9 "$player_pid" 2>/dev/null
wait "$player_pid" 2>/dev/null
player_pid=
wd_stop
unset ALSA_CONFIG_PATH
export WINEPREFIX=$base_prefix QUENDA_WINEPREFIX=$base_prefix

echo "== silent uninstall"
roaming=("$WINEPREFIX"/drive_c/users/*/AppData/Roaming)
appdata=${roaming[0]}
mkdir -p "$appdata/quenda"
printf '[playlist]\nNumberOfEntries=1\nFile1=http://127.0.0.1:9/own.mp3\nTitle1=Own\nLength1=-1\n' \
  >"$appdata/quenda/My radio - Favorites.pls"
say "\"C:\\Program Files\\quenda\\uninstall.exe\" /S"
"$wine_run" "C:\\Program Files\\quenda\\uninstall.exe" /S || fail "the uninstaller ended with $?"
# It goes on from a copy of itself: done when the folder, its last step, is gone.
# shellcheck disable=SC2016  # evaluated at each try
lr_wait_for 60 eval '[ ! -e "$program_files" ]' || fail "still there: $(find "$program_files")"
echo "C:\\Program Files\\quenda: gone"
[ ! -e "$shortcut" ] || fail "the Start menu shortcut is still there"
echo "Start menu shortcut: gone"
wine reg query "$uninstall_key" /reg:64 >/dev/null 2>&1 && fail "the uninstall entry is still there: $(reg_query "$uninstall_key")"
echo "uninstall entry: gone"
# Nothing anywhere in the registry names the program any more (the server
# writes the registry files when it ends).
"$root/scripts/lib/wine-prefix.sh" stop
registry_quenda | diff "$work/registry-before" - || fail "the registry still holds the lines above"
echo "registry: no key or value of the program left"
[ -f "$appdata/quenda/My radio - Favorites.pls" ] || fail "the listener's favourites went with the program"
echo "%APPDATA%\\quenda\\My radio - Favorites.pls: kept"

echo "== the zip, from a folder named with spaces and non-ASCII letters"
"$root/scripts/lib/wine-prefix.sh" start
folder="$work/Música für alle"
mkdir -p "$folder"
unzip -q "$zip_file" -d "$folder" || fail "the zip does not unpack"
program=$(ls -d "$folder"/*/quenda-render.exe)
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -ac 2 "$folder/tone.flac" ||
  fail "no input file"
say "quenda-render.exe tone.flac tone.wav    (in $(dirname "${program#"$work/"}"))"
(cd "$(dirname "$program")" && "$wine_run" ./quenda-render.exe ../tone.flac ../tone.wav) || fail "the render failed"
info=$(ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of compact "$folder/tone.wav") ||
  fail "no readable WAV"
echo "$info"
grep -q 'codec_name=pcm_f32le|sample_rate=88200|channels=2' <<<"$info" || fail "not 32-bit float stereo at 88,200 Hz"
echo "PASS"
