#!/usr/bin/env bash
# Installs what building the player and its Debian package needs, builds the
# programs (without the tests) and makes build/quenda_<version>_<arch>.deb
# with its checksum in build/SHA256SUMS.
#   [QUENDA_WEB=https://...] scripts/package.sh
# Install it with: sudo apt install ./build/quenda_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
# The metainfo's screenshots lie under the project's web address
# (cmake/Packaging.cmake): QUENDA_WEB, when set, gives it.
scripts/build.sh release -DQUENDA_BUILD_TESTS=OFF "-DQUENDA_WEB=${QUENDA_WEB:-https://quenda.invalid}"
deb=$(scripts/lib/debian-package.sh build build)
ls -l "$deb" build/SHA256SUMS
