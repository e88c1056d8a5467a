#!/usr/bin/env bash
# CopyMemoryQuenda.dll's face to the Windows loader, read with MinGW's objdump:
# exactly the three names in its export table, nothing imported but Windows'
# own DLLs, a streaming store in each routine and no store fence; and a
# program that binds it through its import table.
#   windows_exports_test.sh DLL PROGRAM
set -euo pipefail
dll=$1 program=$2
objdump=x86_64-w64-mingw32-objdump
fail() { echo "FAIL: $*" >&2; exit 1; }

# The export table: the "[Ordinal/Name Pointer] Table" lists one name a line.
names=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' | sort | tr '\n' ' ')
[ "$names" = "ClearMemoryQuenda CopyMemoryQuenda TransMemoryOstrel " ] || fail "exports are '$names'"
echo "exports: $names"

# Imports: only Windows' own DLLs.
imports=$($objdump -p "$dll" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u | tr '\n' ' ')
for i in $imports; do
  case "$i" in kernel32.dll|msvcrt.dll|api-ms-win-*) ;; *) fail "the DLL imports $i";; esac
done
echo "imports: $imports"

# Each routine's code: movnti stores, no sfence or mfence.
disasm=$($objdump -d --no-show-raw-insn "$dll")
for routine in ClearMemoryQuenda CopyMemoryQuenda TransMemoryOstrel; do
  body=$(printf '%s\n' "$disasm" | sed -n "/<$routine>:/,/^$/p")
  [ -n "$body" ] || fail "no code for $routine"
  grep -q movnti <<<"$body" || fail "$routine has no streaming store"
  if grep -qE 'sfence|mfence' <<<"$body"; then fail "$routine fences its stores"; fi
done
echo "streaming stores in all three, no fence"

# A program binds the DLL by name through its import table.
program_imports=$($objdump -p "$program")
grep -q 'DLL Name: CopyMemoryQuenda.dll' <<<"$program_imports" || fail "$program does not import CopyMemoryQuenda.dll"
echo "bound by $program"
