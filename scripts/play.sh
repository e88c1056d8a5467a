#!/usr/bin/env bash
# Installs what building and running the player needs, builds the programs
# (without the tests) and starts the player.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh release -DQUENDA_BUILD_TESTS=OFF
exec build/bin/quenda "$@"
