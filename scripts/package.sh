#!/usr/bin/env bash
# Installs what building the player and its Debian package needs, builds the
# programs (without the tests) and makes build/quenda_<version>_<arch>.deb
# with its checksum in build/SHA256SUMS.
# Install it with: sudo apt install ./build/quenda_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
scripts/build.sh release -DQUENDA_BUILD_TESTS=OFF
deb=$(scripts/lib/debian-package.sh build build)
ls -l "$deb" build/SHA256SUMS
