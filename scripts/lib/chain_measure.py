"""What the block chain does to the sound, measured from quenda-render's output.

  chain_measure.py signal DIR
      writes DIR/signal.wav, the measurement input (44.1 kHz, 32-bit float
      stereo, both channels alike), and DIR/layout.json, where its parts lie;
  chain_measure.py analyse DIR OUT-DIR N...
      reads DIR/render-N.wav for each N, prints the figures, writes them to
      DIR/figures.txt and draws the pictures into OUT-DIR.

The input holds everything one N needs in less than one 90-second block, so
that each N costs one block of processing: a 1 kHz tone from the first frame
(the lead-in), tones every third of an octave from 20 Hz to 20 kHz and at
15 kHz (the levels, and the images the alternate-frame gain makes), and two
single-frame impulses, one on an even frame and one on an odd one (the
impulse response, and from both the response between and around the tones).

Nothing here models the chain: every figure is read from the rendered files.
Only the input frame that an output frame belongs to is taken as known: the
renderer's file starts with the block's head, OverlapBytes (65,536 frames) of
silence before the first input frame, and each input frame becomes two output
frames.
"""

import json
import os
import struct
import sys

import numpy as np

RATE = 44100
OUT_RATE = 2 * RATE
HEAD_FRAMES = 65536  # OverlapBytes / 8: the silent head before the first input frame
AMPLITUDE = 0.5  # -6 dBFS, so that nothing the chain adds can clip
LEAD_SECONDS = 1.0
TONE_SECONDS = 2.0
IMPULSE_SPACE_SECONDS = 1.0  # silence before, between and after the impulses
HALF_LENGTHS = [256, 512, 1024, 2048, 4096, 16384]
# The tones whose figures are reported.
REPORTED = [100.0, 1000.0, 10000.0, 15000.0]


def tone_frequencies():
    """Third-octave steps from 20 Hz to 20 kHz (1 kHz x 10^(k/10)), and 15 kHz."""
    steps = [1000.0 * 10.0 ** (k / 10.0) for k in range(-17, 14)]
    return sorted(steps + [15000.0])


def write_float_wav(path, mono):
    frames = np.repeat(np.asarray(mono, dtype="<f4")[:, None], 2, axis=1).tobytes()
    header = (b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 3, 2, RATE, RATE * 8, 8, 32) +
              b"data" + struct.pack("<I", len(frames)))
    with open(path, "wb") as out:
        out.write(header + frames)


def read_float_wav(path):
    """The left channel of a 32-bit float stereo WAV (RIFF or RF64), and its rate."""
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        raise ValueError(path + ": not a WAV file")
    at, rate, samples = 12, None, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = at + 8
        if kind == b"fmt ":
            fmt, channels, rate = struct.unpack("<HHI", data[body:body + 8])
            bits = struct.unpack("<H", data[body + 14:body + 16])[0]
            if fmt != 3 or channels != 2 or bits != 32:
                raise ValueError(path + ": not 32-bit float stereo")
        elif kind == b"data":
            end = len(data) if size in (0, 0xFFFFFFFF) else body + size
            samples = np.frombuffer(data[body:end], dtype="<f4").reshape(-1, 2)
            break
        at = body + size + (size & 1)
    if samples is None:
        raise ValueError(path + ": no data chunk")
    return samples[:, 0].astype(np.float64), samples[:, 1].astype(np.float64), rate


def make_signal(folder):
    layout = {"tones": [], "impulses": []}
    parts = []
    t = np.arange(int(LEAD_SECONDS * RATE)) / RATE
    parts.append(AMPLITUDE * np.sin(2 * np.pi * 1000.0 * t))
    at = len(parts[0])
    layout["lead"] = {"first": 0, "frequency": 1000.0}
    count = int(TONE_SECONDS * RATE)
    t = np.arange(count) / RATE
    for f in tone_frequencies():
        parts.append(AMPLITUDE * np.sin(2 * np.pi * f * t))
        layout["tones"].append({"frequency": f, "first": at, "count": count})
        at += count
    space = int(IMPULSE_SPACE_SECONDS * RATE)
    silence = np.zeros(3 * space + 2)
    # One impulse on an even input frame, one on an odd one: the gain scales
    # every other frame, so the two see the chain's two phases.
    for frame, parity in ((at + space, 0), (at + 2 * space + 1, 1)):
        frame += (frame - parity) % 2
        silence[frame - at] = 1.0
        layout["impulses"].append(frame)
    parts.append(silence)
    signal = np.concatenate(parts)
    layout["frames"] = len(signal)
    if HEAD_FRAMES + len(signal) > 90 * RATE:
        raise SystemExit("the measurement input does not fit one block")
    write_float_wav(os.path.join(folder, "signal.wav"), signal)
    with open(os.path.join(folder, "layout.json"), "w") as out:
        json.dump(layout, out, indent=1)


def output_index(input_frame):
    """The output frame that carries input frame `input_frame` itself."""
    return 2 * (HEAD_FRAMES + input_frame)


def level_at(x, frequency):
    """Amplitude of the component at `frequency` in `x` (at OUT_RATE), Hann-windowed."""
    n = np.arange(len(x))
    w = np.hanning(len(x))
    z = np.sum(w * x * np.exp(-2j * np.pi * frequency * n / OUT_RATE))
    return 2.0 * abs(z) / np.sum(w)


def db(amplitude):
    return 20.0 * np.log10(np.maximum(amplitude, 1e-15))


def tone_window(tone, half_length):
    """The output frames of a tone that only it reaches: the FIR's frames look
    2N input frames ahead, so the window ends that much before the next tone."""
    skip = int(0.05 * RATE)  # past the step into the tone
    last = tone["first"] + tone["count"] - 2 * half_length - int(0.02 * RATE)
    first = tone["first"] + skip
    length = min(last - first, int(1.0 * RATE))
    return output_index(first), output_index(first + length)


def impulse_level(responses, frequency):
    """The curve of measure() at exactly `frequency`: at large N its notches
    lie closer than a spectrum's bins could follow."""
    total = 0j
    for start, h in responses:
        m = np.arange(len(h)) + start
        total += np.sum(h * np.exp(-2j * np.pi * frequency * m / OUT_RATE))
    return db(abs(total / len(responses)) / 2.0)


def measure(folder, n, layout):
    left, right, rate = read_float_wav(os.path.join(folder, "render-%d.wav" % n))
    if rate != OUT_RATE:
        raise SystemExit("render-%d.wav plays at %d Hz, not %d" % (n, rate, OUT_RATE))
    if not np.array_equal(left, right):
        raise SystemExit("render-%d.wav: the channels differ for a signal alike on both" % n)
    m = {"n": n, "tones": []}
    for tone in layout["tones"]:
        a, b = tone_window(tone, n)
        x = left[a:b]
        f = tone["frequency"]
        m["tones"].append({
            "frequency": f,
            "level": db(level_at(x, f) / AMPLITUDE),
            "gain_image_below": db(level_at(x, RATE / 2 - f) / AMPLITUDE),  # 22.05 kHz - f
            "gain_image_above": db(level_at(x, RATE / 2 + f) / AMPLITUDE),  # 22.05 kHz + f
            "doubling_image": db(level_at(x, RATE - f) / AMPLITUDE),  # 44.1 kHz - f
        })
    # The lead-in: where the file stops being digital silence, and where the
    # first input frame itself is played.
    nonzero = np.flatnonzero(left != 0.0)
    m["first_sound"] = float(nonzero[0]) / OUT_RATE if len(nonzero) else None
    m["first_input"] = output_index(0) / OUT_RATE
    lead = left[:output_index(int(0.3 * RATE))]
    m["lead_envelope"] = lead
    # The impulse responses, each from 2N + 50 input frames before its impulse
    # (the FIR's frames look that far ahead) to 50 ms after it.
    responses = []
    for frame in layout["impulses"]:
        centre = output_index(frame)
        a = centre - 2 * (2 * n + 50)
        b = centre + int(0.05 * OUT_RATE)
        responses.append((a - centre, left[a:b].copy()))
    m["responses"] = responses
    # The response between and around the tones: the output at each frequency
    # for a tone there is the mean over the chain's two phases of the impulse
    # responses' spectra, each timed from its own impulse.
    # Bins 0.01 Hz apart, so that even at N = 16384, whose notches lie 2.7 Hz
    # apart, each notch is seen close to its bottom.
    size = 1 << 23
    freqs = np.fft.rfftfreq(size, 1.0 / OUT_RATE)
    total = np.zeros(len(freqs), dtype=complex)
    for start, h in responses:
        spectrum = np.fft.rfft(h, size)
        total += spectrum * np.exp(-2j * np.pi * freqs * start / OUT_RATE)
    m["dense_freqs"] = freqs
    # An input frame's worth of signal spreads over two output frames: a
    # spectrum taken at the output rate counts it twice.
    m["dense_level"] = db(np.abs(total / len(responses)) / 2.0)
    # Where the dense curve and the tones disagree, the tones are right (they
    # are what a listener hears); the largest difference says how far the
    # curve can be trusted.
    worst = 0.0
    for tone in m["tones"]:
        if tone["level"] > -40:
            at = impulse_level(responses, tone["frequency"])
            worst = max(worst, abs(at - tone["level"]))
    m["dense_vs_tones_db"] = worst
    return m


def bands(freqs, level, count=700):
    """The dense curve in `count` bands evenly spaced in log frequency from
    20 Hz to the output's Nyquist frequency: each band's lowest and highest
    level and its mean power, so that a comb too fine to draw stays readable."""
    edges = np.geomspace(20.0, OUT_RATE / 2, count + 1)
    index = np.searchsorted(freqs, edges)
    centres, low, high, mean = [], [], [], []
    for a, b, lo, hi in zip(index[:-1], index[1:], edges[:-1], edges[1:]):
        if b <= a:
            continue
        part = level[a:b]
        centres.append(np.sqrt(lo * hi))
        low.append(part.min())
        high.append(part.max())
        mean.append(10.0 * np.log10(np.mean(10.0 ** (part / 10.0))))
    return np.array(centres), np.array(low), np.array(high), np.array(mean)


def envelope(x, width):
    """The largest |sample| of each run of `width` samples, and where each run starts:
    a line to read where the samples themselves would fill the picture."""
    runs = len(x) // width
    peaks = np.abs(x[:runs * width]).reshape(runs, width).max(axis=1)
    return np.arange(runs) * width, peaks


def tone_entry(m, frequency):
    return min(m["tones"], key=lambda t: abs(t["frequency"] - frequency))


def figures_text(measures):
    lines = []
    lines.append("Levels of a -6 dBFS tone after the chain, relative to the tone (dB), and its images:")
    lines.append("  N       tone      level   22.05k-f  22.05k+f  44.1k-f")
    for m in measures:
        for f in REPORTED:
            t = tone_entry(m, f)
            lines.append("  %-6d %7.0f Hz %7.1f  %8.1f  %8.1f  %7.1f" % (
                m["n"], t["frequency"], t["level"], t["gain_image_below"], t["gain_image_above"],
                t["doubling_image"]))
    lines.append("")
    lines.append("Lead-in: the first sound, and the first input frame itself, in seconds into the file:")
    for m in measures:
        lines.append("  N %-6d first sound %.4f s, first input frame %.4f s" % (
            m["n"], m["first_sound"], m["first_input"]))
    lines.append("")
    lines.append("Largest difference between the impulse-derived curve and the tones above -40 dB:")
    for m in measures:
        lines.append("  N %-6d %.3f dB" % (m["n"], m["dense_vs_tones_db"]))
    return "\n".join(lines) + "\n"


def draw(measures, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = dict(zip(HALF_LENGTHS, ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#17becf"]))
    by_n = {m["n"]: m for m in measures}

    # 1. The magnitude response, 20 Hz to the output's Nyquist frequency.
    shown = [n for n in HALF_LENGTHS if n in by_n]
    fig, axes = plt.subplots(len(shown), 1, figsize=(10, 2.1 * len(shown)), sharex=True)
    axes = np.atleast_1d(axes)
    for ax, n in zip(axes, shown):
        m = by_n[n]
        centres, low, high, mean = bands(m["dense_freqs"], m["dense_level"])
        ax.fill_between(centres, np.maximum(low, -100), high, color=colours[n], alpha=0.35, linewidth=0,
                        label="from the notches to the peaks")
        ax.plot(centres, mean, color=colours[n], linewidth=1.0, label="mean power")
        tf = [t["frequency"] for t in m["tones"]]
        ax.plot(tf, [t["level"] for t in m["tones"]], "o", color="black", markersize=3,
                label="measured tones")
        ax.axvline(RATE / 2, color="grey", linewidth=0.8, linestyle=":")
        ax.set_xscale("log")
        ax.set_ylim(-40, 5)
        ax.set_ylabel("dB")
        ax.grid(True, which="both", linewidth=0.3)
        ax.text(0.01, 0.06, "N = %d" % n, transform=ax.transAxes, fontsize=9,
                bbox=dict(facecolor="white", edgecolor="none", alpha=0.8))
    axes[0].legend(loc="lower center", fontsize=8, ncol=3)
    axes[0].set_title("Level of a tone after the chain, relative to the tone; above 22.05 kHz (dotted), "
                      "the image of the doubled rate", fontsize=10)
    axes[-1].set_xlabel("Hz")
    axes[-1].set_xlim(20, OUT_RATE / 2)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "chain-response.png"), dpi=90)
    plt.close(fig)

    # 2. The images the alternate-frame gain makes: a tone at f also comes
    # out at 22.05 kHz - f and at 22.05 kHz + f.
    fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    for ax, key, title in ((axes[0], "gain_image_below", "at 22.05 kHz - f"),
                           (axes[1], "gain_image_above", "at 22.05 kHz + f")):
        for n in shown:
            m = by_n[n]
            ax.plot([t["frequency"] for t in m["tones"]], [t[key] for t in m["tones"]], "o-",
                    color=colours[n], markersize=2.5, linewidth=0.8, label="N = %d" % n)
        ax.set_xscale("log")
        ax.set_ylim(-120, 0)
        ax.grid(True, which="both", linewidth=0.3)
        ax.set_xlabel("tone frequency f (Hz)")
        ax.set_title("image " + title, fontsize=10)
    axes[0].set_ylabel("dB relative to the tone")
    axes[1].legend(fontsize=8)
    fig.suptitle("Images of the alternate-frame gain: a tone at f also comes out at 22.05 kHz - f "
                 "and at 22.05 kHz + f", fontsize=10)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "chain-images.png"), dpi=90)
    plt.close(fig)

    # 3. The impulse response: an impulse on an even frame, in dB.
    cols = 3
    rows = (len(shown) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(12, 3.2 * rows))
    axes = np.atleast_1d(axes).ravel()
    for ax, n in zip(axes, shown):
        start, h = by_n[n]["responses"][0]
        at, peaks = envelope(h, max(1, len(h) // 1500))
        t = (at + start) / OUT_RATE * 1000.0
        ax.plot(t, db(peaks), color=colours[n], linewidth=0.8)
        ax.axvline(-1000.0 * n / RATE, color="grey", linewidth=0.8, linestyle=":")
        ax.set_ylim(-140, 5)
        ax.set_xlim(t[0], 5)
        ax.grid(True, linewidth=0.3)
        ax.set_title("N = %d" % n, fontsize=10)
        ax.set_xlabel("ms from the impulse")
    for ax in axes[len(shown):]:
        ax.axis("off")
    axes[0].set_ylabel("dB")
    fig.suptitle("Impulse response: the output's peak level around a single full-scale input frame at 0 ms "
                 "(dotted: N input frames before it)", fontsize=10)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "chain-impulse.png"), dpi=90)
    plt.close(fig)

    # 4. The lead-in: the start of the rendered file for a tone from the
    # input's first frame.
    fig, ax = plt.subplots(figsize=(10, 4))
    for n in shown:
        at, peaks = envelope(by_n[n]["lead_envelope"], 64)
        ax.plot(at / OUT_RATE, db(peaks / AMPLITUDE), color=colours[n], linewidth=0.8, label="N = %d" % n)
    ax.axvline(output_index(0) / OUT_RATE, color="grey", linewidth=0.8, linestyle=":")
    ax.set_ylim(-160, 5)
    ax.set_xlim(0.6, output_index(int(0.3 * RATE)) / OUT_RATE)
    ax.set_xlabel("seconds into the rendered file")
    ax.set_ylabel("dB relative to the tone")
    ax.grid(True, linewidth=0.3)
    ax.legend(fontsize=8, loc="lower right")
    ax.set_title("Lead-in: the start of the file for a 1 kHz tone from the input's first frame\n"
                 "(peak level; dotted: where that frame itself is played)", fontsize=10)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "chain-lead-in.png"), dpi=90)
    plt.close(fig)


def main(argv):
    if len(argv) >= 2 and argv[0] == "signal":
        make_signal(argv[1])
        return 0
    if len(argv) >= 4 and argv[0] == "analyse":
        folder, out = argv[1], argv[2]
        with open(os.path.join(folder, "layout.json")) as f:
            layout = json.load(f)
        measures = [measure(folder, int(n), layout) for n in argv[3:]]
        text = figures_text(measures)
        sys.stdout.write(text)
        with open(os.path.join(folder, "figures.txt"), "w") as f:
            f.write(text)
        draw(measures, out)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
