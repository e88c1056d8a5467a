#!/usr/bin/env bash
# Installs what is missing, builds one configuration with its tests and runs
# every test of it:
#   release (default)  the Linux build, then the Windows build under Wine
#   asan, tsan         the Linux build with sanitizers
#   windows            the Windows build alone, under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
scripts/install-deps.sh test

# The Windows build's tests run under Wine in a prefix made for this run,
# with one wineserver kept up for all of them.
windows_tests() {
  scripts/build.sh windows -DQUENDA_BUILD_TESTS=ON
  scripts/lib/wine-prefix.sh create
  scripts/lib/wine-prefix.sh start
  trap 'scripts/lib/wine-prefix.sh stop' EXIT
  local status=0
  ctest --preset windows -j2 || status=$?
  scripts/lib/wine-prefix.sh stop
  trap - EXIT
  return $status
}

if [ "$preset" = windows ]; then
  windows_tests
  exit
fi

scripts/build.sh "$preset" -DQUENDA_BUILD_TESTS=ON
status=0
ctest --preset "$preset" -j2 || status=$?
if [ "$preset" = release ]; then
  windows_tests || status=$?
fi
exit $status
