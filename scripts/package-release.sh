#!/usr/bin/env bash
# Makes a release from the committed tree: the Debian package, the Windows
# installer and zip, the exact source of FFmpeg's DLLs, the project's own
# source and one checksum list, all in build-release/:
#   quenda_<version>_amd64.deb           scripts/package.sh
#   quenda-<version>-setup.exe           scripts/package-windows.sh
#   quenda-<version>-win64.zip
#   ffmpeg-<ffmpeg version>-source.tar
#   quenda-<version>-source.tar.gz       git archive of the commit
#   SHA256SUMS
# The same commit gives the same bytes whenever and wherever it is built
# (scripts/lib/source-date.sh; tested by scripts/lib/reproducibility-test.sh).
# Refuses a tree with changes that are not committed: the release's source
# archive is the commit's, and the packages must be built from exactly it.
#   scripts/package-release.sh [OUT-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-release}

[ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ] || { echo "package-release: $root is not a git work tree" >&2; exit 1; }
changes=$(git status --porcelain --untracked-files=no)
[ -z "$changes" ] || { printf 'package-release: commit these changes first:\n%s\n' "$changes" >&2; exit 1; }

scripts/package.sh
scripts/package-windows.sh

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' build/CMakeCache.txt)
mkdir -p "$out"
rm -f "$out"/quenda_*.deb "$out"/quenda-*-setup.exe "$out"/quenda-*-win64.zip "$out"/*-source.tar* "$out/SHA256SUMS"
debs=(build/quenda_"$version"_*.deb)
names=("${debs[0]##*/}")
cp "${debs[0]}" "$out/"
while read -r _ f; do
  cp "build-windows/$f" "$out/"
  names+=("$f")
done <build-windows/SHA256SUMS
# git writes the commit's time into the tar; gzip adds no name or time.
names+=("quenda-$version-source.tar.gz")
git archive --format=tar --prefix="quenda-$version/" HEAD | gzip -n -9 >"$out/${names[-1]}"
(cd "$out" && sha256sum -- "${names[@]}" >SHA256SUMS)
echo "release $version in $out:"
(cd "$out" && stat -c '%10s  %n' -- "${names[@]}" SHA256SUMS)
