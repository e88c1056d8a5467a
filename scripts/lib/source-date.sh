#!/usr/bin/env bash
# Prints the time that a release's files carry (SOURCE_DATE_EPOCH, in seconds
# since 1970): the one already set, else the commit's time, from git in a
# work tree or, in a tree unpacked from the project's source archive, from
# packaging/source-date, where `git archive` wrote it. Building the same
# commit so gives the same bytes, whenever it is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "$SOURCE_DATE_EPOCH"
elif [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  git -C "$root" log -1 --format=%ct
else
  stamp=$(cat "$root/packaging/source-date")
  [[ $stamp =~ ^[0-9]+$ ]] || { echo "source-date: no git and no commit time in packaging/source-date" >&2; exit 1; }
  echo "$stamp"
fi
