#!/usr/bin/env python3
"""Checks a WAV file that quenda-render wrote, for the shell tests.

  wav_check.py FILE [--stream] [--frames-at-least N] [--frames-below N]
               [--tone HZ --from SECONDS --to SECONDS]

The file must be 32-bit IEEE float stereo at 88200 Hz, its sizes stated
(or, with --stream, all ones: a stream of unknown length). With --tone, both
channels of the stretch [from, to) must carry the tone: a clear level, and
the tone's frequency far above every other one in a sweep of the audio band
below the low-pass filter's 9801 Hz. Prints the facts it found; exits 1 with
the reason when a check fails.
"""
import argparse
import math
import struct
import sys

RATE = 88200
UNKNOWN = 0xFFFFFFFF


def fail(message):
    print("wav_check: " + message, file=sys.stderr)
    sys.exit(1)


def chunks(data):
    """The RIFF chunks after "WAVE": (tag, offset of the body, stated size)."""
    at = 12
    while at + 8 <= len(data):
        tag = data[at:at + 4]
        size = struct.unpack_from("<I", data, at + 4)[0]
        yield tag, at + 8, size
        if tag == b"data":
            return
        at += 8 + size + (size & 1)


def amplitude(samples, frequency):
    """The amplitude of one frequency in a channel (Goertzel)."""
    w = 2 * math.pi * frequency / RATE
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - c * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / len(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--stream", action="store_true")
    parser.add_argument("--frames-at-least", type=int, default=1)
    parser.add_argument("--frames-below", type=int)
    parser.add_argument("--tone", type=float)
    parser.add_argument("--from", dest="start", type=float, default=0.0)
    parser.add_argument("--to", dest="end", type=float)
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        fail("not a RIFF WAVE file")
    riff = struct.unpack_from("<I", data, 4)[0]
    found = {tag: (body, size) for tag, body, size in chunks(data)}
    if b"fmt " not in found or b"data" not in found:
        fail("no fmt or data chunk")
    body, _ = found[b"fmt "]
    form, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", data, body)
    if (form, channels, rate, bits) != (3, 2, RATE, 32):
        fail("format %d, %d channels, %d Hz, %d bits: not float stereo at %d Hz" % (form, channels, rate, bits, RATE))
    start, size = found[b"data"]
    payload = len(data) - start
    if args.stream:
        if riff != UNKNOWN or size != UNKNOWN:
            fail("a stream's sizes are %#x and %#x, not unknown" % (riff, size))
    elif riff != len(data) - 8 or size != payload:
        fail("stated sizes %d and %d, the file holds %d and %d" % (riff, size, len(data) - 8, payload))
    frames = payload // 8
    print("wav_check: float stereo at %d Hz, %d frames (%.2f s)" % (RATE, frames, frames / RATE))
    if frames < args.frames_at_least:
        fail("%d frames, fewer than %d" % (frames, args.frames_at_least))
    if args.frames_below is not None and frames >= args.frames_below:
        fail("%d frames, not fewer than %d" % (frames, args.frames_below))

    if args.tone is None:
        return
    first = int(args.start * RATE)
    last = min(frames, int(args.end * RATE)) if args.end is not None else frames
    if last - first < RATE // 10:
        fail("only %d frames from %.2f s on" % (max(last - first, 0), args.start))
    values = struct.unpack_from("<%df" % (2 * (last - first)), data, start + 8 * first)
    others = [f for f in range(200, 9000, 150) if abs(f - args.tone) > 60]
    for channel, name in ((0, "left"), (1, "right")):
        samples = values[channel::2]
        rms = math.sqrt(sum(x * x for x in samples) / len(samples))
        tone = amplitude(samples, args.tone)
        loudest = max(others, key=lambda f: amplitude(samples, f))
        other = amplitude(samples, loudest)
        print("wav_check: %s: rms %.4f, %g Hz at %.4f, the loudest other (%d Hz) at %.5f"
              % (name, rms, args.tone, tone, loudest, other))
        if rms < 0.004:
            fail("%s: almost silent (rms %.4f)" % (name, rms))
        if tone < 10 * other:
            fail("%s: no clear %g Hz tone" % (name, args.tone))


if __name__ == "__main__":
    main()
