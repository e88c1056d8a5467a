#!/usr/bin/env bash
# Makes the Debian package from a built tree (CPack), the same bytes for the
# same commit whenever and wherever it is built, and its checksum list:
#   debian-package.sh BUILD-DIR OUT-DIR
# writes OUT-DIR/quenda_<version>_<arch>.deb and OUT-DIR/SHA256SUMS, and
# prints the package's name. Every time in the package is the commit's
# (scripts/lib/source-date.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
SOURCE_DATE_EPOCH=$("$root/scripts/lib/source-date.sh")
export SOURCE_DATE_EPOCH
# CPack gives the folders it makes in the package, and the package's own
# members, the modes that the umask leaves: a builder's umask 077 would ship
# /usr/share/quenda readable by root alone.
umask 022

log=$(mktemp)
trap 'rm -f "$log"' EXIT
rm -f "$out"/quenda_*.deb "$out/SHA256SUMS"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$log" 2>&1; then
  cat "$log" >&2
  echo "debian-package: cpack failed" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages"
debs=("$out"/quenda_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "debian-package: no single quenda_*.deb in $out" >&2
  exit 1
fi
(cd "$out" && sha256sum -- "${debs[0]##*/}" >SHA256SUMS)
echo "${debs[0]}"
