#!/usr/bin/env bash
# The real Windows player from its user's side, under Wine on a desktop of the
# test's own (wine-desktop.sh): a local Icecast station playing a 1000 Hz tone
# in the favourites beside a copy of quenda.exe, and as Wine's default
# endpoint a PulseAudio null sink that plays at its real pace, with an ALSA
# file plugin in front capturing every frame (as in the WASAPI output's Wine
# tests). The test selects the station, presses PLAY, reads the strip's title,
# waits until the first block after the silent one has played, clicks the
# close box, and then looks at what the device got: 90 s of silence, then the
# tone at 1000 Hz in a stream at twice the station's rate.
#   end_to_end_test.sh QUENDA-EXE WINDOW-PROBE BIN-DIR ARTIFACTS
set -uo pipefail
player=$1 probe=$2 bin=$3 artifacts=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
wine_run=$root/scripts/lib/wine-run
for tool in Xvfb xdotool icecast2 ffmpeg pulseaudio pacat sox python3; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
mkdir -p "$artifacts"

WD_DIR=$(mktemp -d /tmp/quenda-windows-e2e-XXXXXX)
LR_DIR=$WD_DIR
# shellcheck source=../../../../scripts/lib/wine-desktop.sh
. "$root/scripts/lib/wine-desktop.sh"
# shellcheck source=../../../../scripts/lib/local-radio.sh
. "$root/scripts/lib/local-radio.sh"
# shellcheck source=wine_window.sh
. "$here/wine_window.sh"
player_pid=
cleanup() {
  [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null
  wd_stop
  lr_stop 2>/dev/null
  if [ -n "${QUENDA_TEST_KEEP:-}" ]; then echo "kept $WD_DIR" >&2; else rm -rf "$WD_DIR"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$WD_DIR/player.out" ] && { echo "--- what the player wrote" >&2; tr -d '\r' <"$WD_DIR/player.out" >&2; }
  exit 1
}

out_rate=88200                                 # twice the station's 44100 Hz
frame_bytes=8                                  # float stereo
silent_frames=7938000                          # one block at twice the rate: 90 s
tone_seconds=5
title="Local tone"
main="Halvane Ostrel Vantle Quenda"
capture=$WD_DIR/capture.raw

lr_start_icecast || fail "no Icecast"
# Eight times real time: the first block is read long before the silent one ends.
lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=44100" 8 || fail "no station"
# shellcheck disable=SC2119  # no PulseAudio options needed here
lr_start_pulse || fail "no sound server"
lr_keep_sink_busy
: >"$capture"
lr_write_default_alsa_conf "$WD_DIR/asound.conf" quenda_out_1 \
  "pcm.quenda_out_1 { type file slave.pcm { type pulse server \"unix:$LR_DIR/pulse.socket\" }
     file \"$capture\" format \"raw\" }"

wd_start || fail "no Wine desktop"
# The program's DLLs (the memory library, FFmpeg) from the build.
export WINEPATH="Z:${bin//\//\\}"
mkdir -p "$WD_DIR/app"
cp "$player" "$WD_DIR/app/quenda.exe" || fail "cannot copy the player"
printf '[playlist]\nNumberOfEntries=1\nFile1=http://127.0.0.1:%s/tone.mp3\nTitle1=%s\nLength1=-1\nVersion=2\n' \
  "$LR_PORT" "$title" >"$WD_DIR/app/My radio - Favorites.pls"
ALSA_CONFIG_PATH=$WD_DIR/asound.conf "$wine_run" "$WD_DIR/app/quenda.exe" >"$WD_DIR/player.out" 2>&1 &
player_pid=$!

wait_picker 2
select_first_station
click_child "$main" ' text PLAY$'
started=$(date +%s)
strip="WASAPI FP32 : $title"
wait_window "$strip"

# The silent block, then some of the first heard one. Wine paces the device
# by its own timer, which may run late on a loaded machine.
needed_bytes=$(((silent_frames + (tone_seconds + 5) * out_rate) * frame_bytes))
capture_size() { stat -c %s "$capture" 2>/dev/null || echo 0; }
enough() { [ "$(capture_size)" -ge "$needed_bytes" ]; }
lr_wait_for 240 enough || fail "only $(capture_size) bytes played in 240 s"
echo "played $(($(date +%s) - started)) s after PLAY"
kill -0 "$player_pid" 2>/dev/null || fail "the player ended by itself"
shot "$strip" windows-end-to-end.png

click_close_box "$strip"
expect_exit_zero 20
# Closing during playback ends quietly: no final message, only how the run
# went (and what the output thread got, where the output says, and a live
# station's drops).
expect_written '^quenda: played [0-9]*:[0-5][0-9]:[0-5][0-9], [0-9]* output underruns*, [0-9]* late hand-offs*, 0 frames dropped while the output device was gone' ||
  fail "no closing line with the time played, the underruns and no frame dropped"
others=$(player_output | lr_other_messages)
[ -z "$others" ] || fail "a final message after playback: $others"
# What the feeding thread got, and a time played that covers the silent block
# and the tone after it (at least 1:30).
expect_written '^quenda: output thread: time-critical priority' || fail "no line on what the output thread got"
expect_written -E '^quenda: played 0:0[2-9]:|^quenda: played 0:01:[3-5][0-9]' || fail "the time played is too short"

# Where the first frame that is not silence lies. Wine may add silence of its
# own (a timer that ran late), never take any away: the tone begins no earlier
# than the end of the silent block, and soon after it.
read -r frames first < <(python3 - "$capture" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
print(len(data) // 8, (len(data) - len(data.lstrip(b'\0'))) // 8)
PY
)
echo "capture: $frames frames, the first sound at frame $first ($((first * 1000 / out_rate)) ms)"
[ "$first" -ge "$silent_frames" ] || fail "sound at frame $first, within the silent block of $silent_frames frames"
[ "$first" -lt $((silent_frames + 5 * out_rate)) ] || fail "the silence lasts $first frames, 5 s past the silent block"
raw=(-t raw -r "$out_rate" -e floating-point -b 32 -c 2 "$capture")
start_s=$(awk -v f="$first" -v r="$out_rate" 'BEGIN { printf "%.3f", f / r + 0.5 }')
rms() { sox "${raw[@]}" -n trim "$start_s" "$tone_seconds" "$@" stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
total=$(rms)
tone=$(rms sinc -t 50 900-1100)
echo "capture from ${start_s} s for $tone_seconds s: RMS $total, within 900..1100 Hz $tone"
awk -v t="$total" -v b="$tone" 'BEGIN { exit !(t > 0.03 && b > 0.9 * t) }' ||
  fail "no 1000 Hz tone at $out_rate Hz after the silent block (RMS $total, in band $tone)"
echo PASS
