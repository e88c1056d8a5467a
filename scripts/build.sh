#!/usr/bin/env bash
# Builds one configuration: release (default), asan, tsan, or windows (64-bit
# Windows, cross-built with MinGW-w64). Further arguments go to CMake's
# configure step (the play command turns the tests off).
#   scripts/build.sh [release|asan|tsan|windows] [-DNAME=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
if [ "$preset" = windows ]; then
  # FFmpeg for Windows, built once from Debian's source and then cached.
  ffmpeg=$(scripts/ffmpeg-windows.sh | tail -n 1)
  set -- "-DQUENDA_FFMPEG_WINDOWS=$ffmpeg" "$@"
fi
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset"
