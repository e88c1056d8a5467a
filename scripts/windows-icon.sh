#!/usr/bin/env bash
# Draws the Windows program's icon (player/shell/win32/quenda.ico) from the
# launcher's SVG, so that both systems show the same picture: one PNG-packed
# image per size Windows asks for, from the task bar's 16 pixels to the
# large icons' 256. Run by hand when the SVG changes; the result is kept in
# the sources so that a build needs nothing but the cross compiler.
# Needs rsvg-convert (Debian: librsvg2-bin) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
svg=player/shell/desktop/quenda.svg
ico=player/shell/win32/quenda.ico
command -v rsvg-convert >/dev/null || { echo "windows-icon: rsvg-convert is missing (librsvg2-bin)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=(16 20 24 32 40 48 64 256)
for size in "${sizes[@]}"; do
  rsvg-convert -w "$size" -h "$size" -o "$work/$size.png" "$svg"
done
python3 - "$ico" "${sizes[@]/#/$work/}" <<'PY'
import struct, sys
out, pngs = sys.argv[1], [p + '.png' for p in sys.argv[2:]]
images = [open(p, 'rb').read() for p in pngs]
sizes = [int(p.rsplit('/', 1)[1][:-4]) for p in pngs]
# ICONDIR, then one ICONDIRENTRY per image (256 is written as 0), then the images.
data = struct.pack('<HHH', 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, image in zip(sizes, images):
    side = 0 if size >= 256 else size
    data += struct.pack('<BBBBHHII', side, side, 0, 0, 1, 32, len(image), offset)
    offset += len(image)
open(out, 'wb').write(data + b''.join(images))
PY
echo "$ico"
