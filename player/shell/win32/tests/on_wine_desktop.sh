#!/usr/bin/env bash
# Runs one Windows test program on a Wine desktop of its own (wine-desktop.sh)
# and ends with its status.
#   on_wine_desktop.sh PROGRAM [ARGUMENT...]
set -uo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
WD_DIR=$(mktemp -d /tmp/quenda-wine-desktop-XXXXXX)
# shellcheck source=../../../../scripts/lib/wine-desktop.sh
. "$root/scripts/lib/wine-desktop.sh"
trap 'wd_stop; rm -rf "$WD_DIR"' EXIT
wd_start || exit 1
"$root/scripts/lib/wine-run" "$@"
