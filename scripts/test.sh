#!/usr/bin/env bash
# Installs what is missing, builds one configuration (release, asan or tsan;
# release by default) with its tests and runs every test of it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
scripts/install-deps.sh test
scripts/build.sh "$preset" -DQUENDA_BUILD_TESTS=ON
ctest --preset "$preset" -j2
