#!/usr/bin/env bash
# The same bytes on both systems: one WAV input rendered by the Linux build's
# quenda-render and by quenda-render.exe under Wine, at the shortest and the
# longest kernel, compared with cmp. Exits 77 (skipped) when there is no
# Linux build to compare with.
#   windows_same_bytes_test.sh WINE-RUN QUENDA-RENDER-EXE LINUX-QUENDA-RENDER
set -uo pipefail
wine_run=$1
render=$2
linux_render=$3
if [ ! -x "$linux_render" ]; then
    echo "no Linux build's quenda-render at $linux_render: build the release preset first" >&2
    exit 77
fi
# shellcheck source=windows_test_lib.sh
. "$(dirname "$0")/windows_test_lib.sh"

make_tone "$dir/in.wav" 4
differ=
for n in 256 16384; do
    "$linux_render" --half-length "$n" "$dir/in.wav" "$dir/linux-$n.wav" 2>"$dir/linux.txt" ||
        fail "the Linux render at N = $n failed: $(cat "$dir/linux.txt")"
    run_render --half-length "$n" in.wav "windows-$n.wav"
    expect_status 0
    if cmp "$dir/linux-$n.wav" "$dir/windows-$n.wav"; then
        echo "N = $n: the same $(wc -c <"$dir/linux-$n.wav") bytes"
    else
        echo "N = $n: $(cmp -l "$dir/linux-$n.wav" "$dir/windows-$n.wav" | wc -l) bytes differ" >&2
        differ+=" $n"
    fi
done
[ -z "$differ" ] || fail "the two systems' files differ at N =$differ"
echo "ok"
