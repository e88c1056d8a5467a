#!/usr/bin/env bash
# What the block chain does to the sound, measured from the program: renders
# measurement signals through quenda-render for every kernel half-length N,
# reads what came out, prints the figures and draws the pictures in docs/:
#   chain-response.png  the level at each frequency, 20 Hz to 44.1 kHz
#   chain-images.png    the images the alternate-frame gain makes
#   chain-impulse.png   the impulse response
#   chain-lead-in.png   the start of a rendered file
#   scripts/measure-chain.sh [N ...]      (256 512 1024 2048 4096 16384 by default)
# Everything one N needs fits one 90-second block, so each N costs one
# block's processing (about half a minute at N = 16384 on two cores).
# The work files stay in build/measure/, the figures in build/measure/figures.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
halves=("$@")
[ ${#halves[@]} -gt 0 ] || halves=(256 512 1024 2048 4096 16384)

scripts/install-deps.sh measure
# The renderer as the sources are now; a fresh tree is built without the tests.
if [ -f build/CMakeCache.txt ]; then
    cmake --build --preset release --target quenda-render
else
    scripts/build.sh release -DQUENDA_BUILD_TESTS=OFF
fi
# Debian's Python, with Debian's NumPy and Matplotlib, whatever else is on PATH.
python=/usr/bin/python3
measure=scripts/lib/chain_measure.py
work=build/measure
mkdir -p "$work" docs

"$python" "$measure" signal "$work"
for n in "${halves[@]}"; do
    echo "measure-chain: rendering with N = $n" >&2
    build/bin/quenda-render --half-length "$n" "$work/signal.wav" "$work/render-$n.wav" 2>"$work/render-$n.log" ||
        { cat "$work/render-$n.log" >&2; exit 1; }
done
"$python" "$measure" analyse "$work" docs "${halves[@]}"
echo "measure-chain: pictures in docs/chain-*.png, figures in $work/figures.txt" >&2
