#!/usr/bin/env bash
# Builds the release of one commit twice and compares the two byte for byte:
# the Debian package, the Windows installer and zip, FFmpeg's source archive,
# the project's source archive and the checksum list
# (scripts/package-release.sh). The two builds differ the way two builders'
# machines do: two clones in folders of different names and depths, the
# second one three days later (faketime), in another time zone and with
# another umask. Any difference is explained by diffoscope and fails the test.
#   reproducibility-test.sh [--ffmpeg] [COMMIT]
# COMMIT defaults to the tree's HEAD. --ffmpeg also builds FFmpeg for Windows
# anew for the second build, in a cache of its own, from the second clone, in
# its time zone and umask but at the true time (about 10 minutes more on two
# cores), so that the DLLs are shown to build to the same bytes too; without
# it both builds take them from the shared cache. QUENDA_TEST_KEEP=1
# keeps the builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
ffmpeg_anew=
if [ "${1:-}" = --ffmpeg ]; then
  ffmpeg_anew=1
  shift
fi
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" != "$root" ]; then
  echo "SKIP: $root is no git work tree (a release is built from a commit)"
  exit 77
fi
commit=$(git -C "$root" rev-parse --verify "${1:-HEAD}^{commit}")
if [ -z "${1:-}" ] && [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "note: the tree has changes that are not committed; this builds the last commit, without them"
fi
for tool in git faketime diffoscope; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing (scripts/install-deps.sh test)"; exit 77; }
done

work=$(mktemp -d /tmp/quenda-reproducible-XXXXXX)
cleanup() { if [ -n "${QUENDA_TEST_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

first=$work/first
second=$work/elsewhere/a-second-clone
for tree in "$first" "$second"; do
  git clone -q --no-checkout "$root" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
done
# Each build derives the time from the commit.
unset SOURCE_DATE_EPOCH

echo "== $commit, first build, in $first"
start=$SECONDS
(cd "$first" && scripts/package-release.sh) >"$work/first.log" 2>&1 ||
  { tail -n 40 "$work/first.log" >&2; fail "the first build failed (log: $work/first.log)"; }
sed -n '/^release /,$p' "$work/first.log"
echo "($((SECONDS - start)) s)"

echo "== the second build, in $second: three days later, in Tokyo, umask 077"
start=$SECONDS
second_env=(TZ=Asia/Tokyo)
if [ -n "$ffmpeg_anew" ]; then
  # FFmpeg first, at today's time (later than the shared cache's build in any
  # case): dpkg-source cannot set the patched files' times under faketime.
  second_env+=(QUENDA_CACHE="$work/cache")
  (cd "$second" && umask 077 && env "${second_env[@]}" scripts/ffmpeg-windows.sh) >"$work/ffmpeg.log" 2>&1 ||
    { tail -n 40 "$work/ffmpeg.log" >&2; fail "FFmpeg for the second build failed (log: $work/ffmpeg.log)"; }
fi
# The clock moves, the files' times do not: faketime is kept from shifting
# the times that stat reads (the tree's files are as old in either build).
(cd "$second" && umask 077 && env "${second_env[@]}" NO_FAKE_STAT=1 faketime -f '+3d' scripts/package-release.sh) >"$work/second.log" 2>&1 ||
  { tail -n 40 "$work/second.log" >&2; fail "the second build failed (log: $work/second.log)"; }
echo "($((SECONDS - start)) s)"

status=0
files=$(cd "$first/build-release" && find . -type f -printf '%P\n' | LC_ALL=C sort)
[ "$files" = "$(cd "$second/build-release" && find . -type f -printf '%P\n' | LC_ALL=C sort)" ] ||
  fail "the two releases hold different files"
(cd "$first/build-release" && sha256sum --quiet -c SHA256SUMS) || fail "the first release's SHA256SUMS does not match its files"
while IFS= read -r f; do
  if cmp -s "$first/build-release/$f" "$second/build-release/$f"; then
    printf 'identical  %10s  %s\n' "$(stat -c %s "$first/build-release/$f")" "$f"
  else
    echo "DIFFERENT  $f:"
    diffoscope --text "$work/diffoscope.txt" "$first/build-release/$f" "$second/build-release/$f" || true
    sed -n '1,200p' "$work/diffoscope.txt"
    status=1
  fi
done <<<"$files"
[ "$status" -eq 0 ] || fail "the two builds differ"
echo PASS
