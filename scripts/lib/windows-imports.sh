#!/usr/bin/env bash
# Reads the import table of every program and DLL in a folder (and below) and
# checks that each DLL named there is either in the folder itself or one of
# Windows' own system DLLs (packaging/windows/system-dlls.txt): a Windows
# listener has nothing else. Prints one line per file and the DLLs it takes;
# with --missing prints only the names that are neither, one a line, and
# succeeds either way (the package script fills the gap from the toolchain).
#   windows-imports.sh [--missing] FOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
only_missing=
if [ "${1:-}" = --missing ]; then only_missing=1; shift; fi
folder=$1
objdump=x86_64-w64-mingw32-objdump
command -v $objdump >/dev/null || { echo "windows-imports: $objdump is missing" >&2; exit 2; }

lower() { tr '[:upper:]' '[:lower:]'; }
system=$(grep -v -e '^#' -e '^$' "$root/packaging/windows/system-dlls.txt" | lower)
# DLLs are found by name in the program's own folder, whatever the case.
shipped=$(find "$folder" -maxdepth 1 -type f -iname '*.dll' -printf '%f\n' | lower)

bad=0
declare -A missing=()
while IFS= read -r -d '' file; do
  imports=$($objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
  [ -n "$only_missing" ] || echo "${file#"$folder"/}: ${imports//$'\n'/ }"
  while IFS= read -r dll; do
    [ -n "$dll" ] || continue
    name=$(lower <<<"$dll")
    if ! grep -qxF "$name" <<<"$system" && ! grep -qxF "$name" <<<"$shipped"; then
      missing[$dll]=1
      [ -n "$only_missing" ] || echo "  MISSING: $dll, needed by ${file#"$folder"/}" >&2
      bad=1
    fi
  done <<<"$imports"
done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0 | sort -z)

if [ -n "$only_missing" ]; then
  for dll in "${!missing[@]}"; do echo "$dll"; done
  exit 0
fi
exit $bad
