#!/usr/bin/env bash
# Builds one configuration: release (default), asan or tsan. Further arguments
# go to CMake's configure step (the play command turns the tests off).
#   scripts/build.sh [release|asan|tsan] [-DNAME=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset"
