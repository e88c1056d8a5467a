#!/usr/bin/env bash
# Makes what a Windows listener downloads, from the Windows build
# (build-windows/, built here first if needed):
#   build-windows/quenda-<version>-setup.exe   the installer (NSIS)
#   build-windows/quenda-<version>-win64.zip   the portable zip
#   build-windows/ffmpeg-<version>-source.tar  the exact source of FFmpeg's DLLs
#   build-windows/SHA256SUMS                   the three files' checksums
# The installer and the zip hold the programs, CopyMemoryQuenda.dll, FFmpeg's
# DLLs and any runtime DLL they need, the shipped favourites and the licence
# texts. The installer
# puts the favourites into the program folder's favorites\ (so that a
# listener's own file in %APPDATA%\quenda comes first); the zip keeps them
# beside the program.
#   scripts/package-windows.sh         build both files
#   scripts/package-windows.sh test    build both, then check them under Wine
#                                      (scripts/lib/windows-package-test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
what=${1:-build}
case "$what" in build|test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac

scripts/install-deps.sh windows
build=$root/build-windows
targets=(quenda quenda-render CopyMemoryQuenda)
if [ "$what" = test ]; then
  # The test reads the player's window with the tests' window probe.
  cmake --preset windows -DQUENDA_FFMPEG_WINDOWS="$(scripts/ffmpeg-windows.sh | tail -n 1)" \
    -DQUENDA_BUILD_TESTS=ON >/dev/null
  targets+=(window_probe)
elif [ ! -f "$build/CMakeCache.txt" ]; then
  # A clean tree: configured without the tests, which the package does not hold.
  cmake --preset windows -DQUENDA_FFMPEG_WINDOWS="$(scripts/ffmpeg-windows.sh | tail -n 1)" \
    -DQUENDA_BUILD_TESTS=OFF >/dev/null
fi
# Only what the package holds, not the whole tree.
cmake --build "$build" --target "${targets[@]}"

files=$(scripts/lib/windows-package.sh "$build" "$build")
setup=$(sed -n 1p <<<"$files") zip_file=$(sed -n 2p <<<"$files")
# shellcheck disable=SC2086 # one name a line, none with a space
ls -l $files
if [ "$what" = test ]; then
  scripts/lib/windows-package-test.sh "$setup" "$zip_file" "$build/tests/window_probe.exe"
fi
