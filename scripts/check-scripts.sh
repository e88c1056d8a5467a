#!/usr/bin/env bash
# Checks every shell script of the project, and fails on any finding:
# - shellcheck, at its default level (errors, warnings, notes and style);
#   a finding that is meant is disabled in place, with a comment saying why;
# - no early-exiting reader (grep -q, head, ...) at the end of a pipe in a
#   script that sets pipefail (scripts/lib/early_readers.py).
#   scripts/check-scripts.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || { echo "check-scripts: shellcheck is missing: run scripts/install-deps.sh test" >&2; exit 1; }

# The scripts: files named *.sh, and any other file that starts as a shell script.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files)
else
  mapfile -t files < <(find . -path ./build\* -prune -o -type f -print | sed 's|^\./||' | sort)
fi
scripts=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case "$f" in
  *.sh) scripts+=("$f") ;;
  *) IFS= read -r first <"$f" || true
     [[ $first =~ ^#!.*[/\ ](ba)?sh$ ]] && scripts+=("$f") ;;
  esac
done
[ ${#scripts[@]} -gt 0 ] || { echo "check-scripts: no scripts found" >&2; exit 1; }

status=0
shellcheck "${scripts[@]}" || status=1
python3 scripts/lib/early_readers.py "${scripts[@]}" || status=1
[ $status -eq 0 ] && echo "check-scripts: ${#scripts[@]} scripts, nothing found"
exit $status
