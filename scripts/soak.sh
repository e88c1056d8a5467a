#!/usr/bin/env bash
# A long run of the real player, to see how it holds up over time: a private X
# server (Xvfb), a local station fed in real time like an internet station, and
# a sound card that plays in real time (a PulseAudio null sink behind ALSA)
# with a capture file in front of it. The player is driven as a listener would:
# pick the station, pick the kernel length, press PLAY; after MINUTES the
# window is closed. Then it prints what the run looked like:
#   - late hand-offs: stretches of silence in what was played after the first
#     block was heard (the station plays a steady tone, so any silence there is
#     the output waiting for a block that was not ready);
#   - output underruns: the times the sound server ran out of frames to play
#     (its own "underrun" log lines while the player ran);
#   - peak and final resident memory of the player;
#   - its average CPU use (one core = 100 %) over the whole run;
#   - how much audio the card got against the wall-clock time, and the
#     machine's load average at the start and the end (the figures mean little
#     without it on a shared machine).
# Not part of CI; it needs the release build with tests (for x11_close) and
# the test packages.
#   scripts/soak.sh MINUTES [N]     N: kernel half-length, 256 (default) … 16384
# With QUENDA_SOAK_KEEP set, the working folder (logs, samples) is kept.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/local-radio.sh"

minutes=${1:-}
half=${2:-256}
case "$minutes" in '' | *[!0-9]*) echo "usage: $0 MINUTES [N]" >&2; exit 2 ;; esac
# The option button that selects each N (none for the default 256): its centre
# in window coordinates.
case "$half" in
256) option_x= ;;
512) option_x=482 ;;
1024) option_x=402 ;;
2048) option_x=322 ;;
4096) option_x=242 ;;
16384) option_x=167 ;;
*) echo "soak: N must be 256, 512, 1024, 2048, 4096 or 16384" >&2; exit 2 ;;
esac
bin=$root/build/bin
close_tool=$root/build/tests/x11_close
for f in "$bin/quenda" "$close_tool"; do
    [ -x "$f" ] || { echo "soak: $f is missing; build with scripts/build.sh release -DQUENDA_BUILD_TESTS=ON" >&2; exit 1; }
done

LR_DIR=$(mktemp -d)
player_pid=
cleanup() {
    [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null
    lr_stop
    if [ -n "${QUENDA_SOAK_KEEP:-}" ]; then echo "soak: kept $LR_DIR" >&2; else rm -rf "$LR_DIR"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
    echo "soak: FAIL: $*" >&2
    [ -s "$LR_DIR/player.out" ] && { echo "--- player.out" >&2; tail -n 20 "$LR_DIR/player.out" >&2; }
    exit 1
}

rate=44100
out_bytes_per_second=$((2 * rate * 8))   # float stereo at twice the station's rate
title="Soak tone"

lr_start_icecast || fail "no Icecast"
# Real time: the player meets the station as it would meet one on the internet.
lr_feed_station /soak.mp3 "sine=frequency=1000:sample_rate=$rate" 1 || fail "no station"
# The server logs at debug level: that is where it names each underrun.
lr_start_pulse --log-level=debug --log-time=1 || fail "no sound server"
lr_write_alsa_conf "$LR_DIR/capture.raw"
lr_copy_player "$bin" "$title" "http://127.0.0.1:$LR_PORT/soak.mp3" || fail "cannot copy the player"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$LR_DIR/display" 2>"$LR_DIR/xvfb.log" &
LR_PIDS+=($!)
lr_wait_for 10 test -s "$LR_DIR/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$LR_DIR/display")

ALSA_CONFIG_PATH="$LR_DIR/asound.conf" QT_QPA_PLATFORM=xcb HOME="$LR_DIR" \
    "$LR_DIR/player/quenda" >"$LR_DIR/player.out" 2>&1 &
player_pid=$!

find_window() { window=$(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
lr_wait_for 20 find_window || fail "no player window"
xdotool mousemove --window "$window" 60 62 click 1 || fail "cannot click the tree"
if [ -n "$option_x" ]; then
    xdotool mousemove --window "$window" "$option_x" 25 click 1 || fail "cannot click the option for N = $half"
fi
sleep 0.3
pulse_lines_before=$(wc -l <"$LR_DIR/pulse.log")
xdotool mousemove --window "$window" 60 25 click 1 || fail "cannot click PLAY"
started=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
title_is() { [ "$(xdotool getwindowname "$window" 2>/dev/null)" = "WASAPI FP32 : $title" ]; }
lr_wait_for 20 title_is || fail "playback did not start"

# CPU ticks of the player so far (user + system), and its resident memory.
ticks() { awk '{ print $14 + $15 }' "/proc/$player_pid/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$player_pid/status"; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$player_pid/status"; }
echo "soak: playing at N = $half for $minutes minutes (station http://127.0.0.1:$LR_PORT/soak.mp3, work in $LR_DIR)" >&2
end=$((started + 60 * minutes))
while [ "$(date +%s)" -lt "$end" ]; do
    kill -0 "$player_pid" 2>/dev/null || fail "the player ended by itself"
    echo "$(($(date +%s) - started)) $(rss_kib) $(stat -c %s "$LR_DIR/capture.raw" 2>/dev/null || echo 0)" >>"$LR_DIR/samples"
    sleep 10
done
final_rss=$(rss_kib)
peak_rss=$(peak_kib)
cpu_ticks=$(ticks)
wall=$(($(date +%s) - started))
hz=$(getconf CLK_TCK)
pulse_lines_end=$(wc -l <"$LR_DIR/pulse.log")
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

"$close_tool" "$window" || fail "cannot ask the window to close"
lr_wait_for 20 eval '! kill -0 "$player_pid" 2>/dev/null' || fail "the player is still running 20 s after the close request"
wait "$player_pid"
status=$?
player_pid=

# Underruns the server saw while the player played (not those of the close).
underruns=$(sed -n "$((pulse_lines_before + 1)),${pulse_lines_end}p" "$LR_DIR/pulse.log" | grep -c 'underrun of')
# Silence in the capture after the first sound: one stretch per late hand-off.
late=$(python3 - "$LR_DIR/capture.raw" "$out_bytes_per_second" <<'EOF'
import sys
path, per_second = sys.argv[1], int(sys.argv[2])
# A hundredth of a second of exact zeros never occurs in a steady tone. Each
# half second is looked at with the end of the one before, so that a stretch
# across the boundary is seen.
quiet = bytes(per_second // 100 // 8 * 8)
heard = False
stretches = 0
in_silence = False
tail = b''
with open(path, 'rb') as f:
    while True:
        chunk = f.read(per_second // 2 // 8 * 8)
        if not chunk:
            break
        silent = quiet in tail + chunk
        tail = chunk[-(len(quiet) - 1):]
        if not heard:
            # The silent first block, and the silent head of the first heard one.
            heard = not silent
            continue
        if silent and not in_silence:
            stretches += 1
        in_silence = silent
print(stretches)
EOF
)
played=$(stat -c %s "$LR_DIR/capture.raw" 2>/dev/null || echo 0)

echo "soak: N = $half, $minutes minutes requested, $wall s played, exit status $status"
echo "soak: played $((played / out_bytes_per_second)) s of audio in $wall s (the silent first block included)"
echo "soak: load average (1, 5, 15 min) at the start $load_start, at the end $load_end, on $(nproc) cores"
echo "soak: late hand-offs: $late"
echo "soak: output underruns: $underruns"
echo "soak: resident memory: peak $((peak_rss / 1024)) MiB, final $((final_rss / 1024)) MiB"
awk -v t="$cpu_ticks" -v hz="$hz" -v w="$wall" 'BEGIN { printf "soak: average CPU: %.1f %% of one core\n", 100 * t / hz / w }'
