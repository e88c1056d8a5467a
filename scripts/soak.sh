#!/usr/bin/env bash
# A long run of the real player, to see how it holds up over time and under
# load: a private X server (Xvfb), a local station fed in real time like an
# internet station, and the clocked test card, a sound card that behaves like
# hardware (its pointer runs with the clock, it underruns when that passes what
# was written, and it adds no thread to the player), with a capture file and a
# log of its own. The player is driven as a listener would: pick the station,
# pick the kernel length, press PLAY; after MINUTES the window is closed.
#   scripts/soak.sh [OPTION...] MINUTES [N]     N: kernel half-length, 256 (default) … 16384
# Options:
#   --user               run the player as an ordinary user, without real-time
#                        rights: nobody when the script runs as root, else the
#                        caller. Without it the player runs as the caller (as
#                        root, its output thread takes SCHED_FIFO itself).
#   --realtime-kit MODE  the system bus the player sees is a private one, with a
#                        RealtimeKit stand-in that answers ("answer") or refuses
#                        ("refuse") real time, or none ("absent", the default);
#                        answer and refuse need root (the stand-in moves the
#                        player's thread itself).
#   --load               background load: four busy loops at nice 0, as a
#                        desktop compiling with make -j4 on two cores.
#   --card-buffer MS     the card's buffer holds at most MS milliseconds (at
#                        the player's 88200 Hz), to try smaller device buffers.
#   --build DIR          the build folder (default: build/ of this checkout).
# Then it prints what the run looked like:
#   - what the output thread got (the player's own line) and the buffer the
#     card was set up with;
#   - output underruns as the player counted them (its closing line), and as
#     the card logged them;
#   - how much audio the card played against the wall-clock time it ran (from
#     its first start to its close): every gap makes the audio shorter;
#   - late hand-offs as the player counted them (its closing line), and as
#     stretches of silence in what was played after the first block was heard
#     (the station plays a steady tone, so any silence there is the output
#     waiting for a block that was not ready);
#   - when the first sound came: after PLAY, and after the card started
#     against the block and the chain's lead-in that are due;
#   - peak and final resident memory of the player, and its average CPU use
#     (one core = 100 %) over the whole run;
#   - the machine: steal time (the share of CPU time the host took, from
#     /proc/stat) and the load average, without which the figures mean little
#     on a shared virtual machine.
# Exit status 0 when neither the player nor the card saw an underrun, no block
# came late and the card's audio lasts as long as it ran; 1 otherwise; 77 when
# an option cannot be had here (the stand-in as an ordinary user).
# Needs the release build with tests (x11_close and the clocked card) and the
# test packages. With QUENDA_SOAK_KEEP set, the working folder (logs, samples)
# is kept.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/local-radio.sh
source "$root/scripts/lib/local-radio.sh"

usage() { echo "usage: $0 [--user] [--realtime-kit answer|refuse|absent] [--load] [--card-buffer MS] [--build DIR] MINUTES [N]" >&2; exit 2; }
as_user=
kit=absent
load=
card_buffer_ms=
build=$root/build
while [ $# -gt 0 ]; do
    case "$1" in
    --user) as_user=1 ;;
    --realtime-kit) kit=${2:-}; shift ;;
    --load) load=1 ;;
    --card-buffer) card_buffer_ms=${2:-}; shift ;;
    --build) build=${2:-}; shift ;;
    --*) usage ;;
    *) break ;;
    esac
    shift
done
minutes=${1:-}
half=${2:-256}
case "$minutes" in '' | *[!0-9]*) usage ;; esac
case "$kit" in answer | refuse | absent) ;; *) usage ;; esac
case "$card_buffer_ms" in *[!0-9]*) usage ;; esac
if [ "$kit" != absent ] && [ "$(id -u)" -ne 0 ]; then
    echo "soak: the RealtimeKit stand-in needs root" >&2
    exit 77
fi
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
# Absolute: ALSA loads the card's plugin by this path from the player's folder.
build=$(cd "$build" && pwd) || { echo "soak: no build folder $build" >&2; exit 1; }
bin=$build/bin
close_tool=$build/tests/x11_close
card_plugin=$build/tests/libasound_module_pcm_clocked.so
for f in "$bin/quenda" "$close_tool" "$card_plugin"; do
    [ -e "$f" ] || { echo "soak: $f is missing; build with scripts/build.sh release -DQUENDA_BUILD_TESTS=ON" >&2; exit 1; }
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
out_rate=$((2 * rate))
out_bytes_per_second=$((out_rate * 8))   # float stereo at twice the station's rate
title="Soak tone"

# The player as an ordinary user: nobody, with no capability and the stock
# limits (RLIMIT_RTPRIO and RLIMIT_NICE 0), so SCHED_FIFO and negative nice
# values are refused.
run_as=()
who=$(id -un)
if [ -n "$as_user" ] && [ "$(id -u)" -eq 0 ]; then
    run_as=(prlimit --rtprio=0:0 --nice=0:0 setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --)
    who=nobody
fi

chmod a+x "$LR_DIR"
lr_start_icecast || fail "no Icecast"
# Real time: the player meets the station as it would meet one on the internet.
lr_feed_station /soak.mp3 "sine=frequency=1000:sample_rate=$rate" 1 || fail "no station"
lr_start_system_bus "$kit" || fail "no system bus"
lr_write_clocked_alsa_conf "$card_plugin" "$LR_DIR/capture.raw" \
    ${card_buffer_ms:+$((card_buffer_ms * out_bytes_per_second / 1000 / 8 * 8))}
lr_copy_player "$bin" "$title" "http://127.0.0.1:$LR_PORT/soak.mp3" || fail "cannot copy the player"
chmod -R a+rX "$LR_DIR/player"
mkdir -p "$LR_DIR/home"
[ "$who" = nobody ] && chown nobody:nogroup "$LR_DIR/home"

lr_start_xvfb || fail "Xvfb did not start: $(cat "$LR_DIR/xvfb.log")"

if [ -n "$load" ]; then
    for _ in 1 2 3 4; do
        nice -n 0 bash -c 'while :; do :; done' &
        LR_PIDS+=($!)
    done
fi

# No session bus and no sound server: the card is ALSA's default, reserved
# from nobody.
"${run_as[@]}" env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR PULSE_SERVER="unix:$LR_DIR/no-sound-server" \
    ALSA_CONFIG_PATH="$LR_DIR/asound.conf" QT_QPA_PLATFORM=xcb HOME="$LR_DIR/home" \
    DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" DISPLAY="$DISPLAY" \
    "$LR_DIR/player/quenda" >"$LR_DIR/player.out" 2>&1 &
player_pid=$!

find_window() { window=$(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null | sed -n 1p); [ -n "$window" ]; }
lr_wait_for 20 find_window || fail "no player window"
xdotool mousemove --window "$window" 60 62 click 1 || fail "cannot click the tree"
if [ -n "$option_x" ]; then
    xdotool mousemove --window "$window" "$option_x" 25 click 1 || fail "cannot click the option for N = $half"
fi
sleep 0.3
xdotool mousemove --window "$window" 60 25 click 1 || fail "cannot click PLAY"
started=$(date +%s)
pressed=$(date +%s.%N)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# The machine's CPU time so far, all of it and what the host took (steal).
cpu_times() { awk '/^cpu / { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9 }' /proc/stat; }
read -r cpu_total_start steal_start < <(cpu_times)
title_is() { [ "$(xdotool getwindowname "$window" 2>/dev/null)" = "WASAPI FP32 : $title" ]; }
lr_wait_for 20 title_is || fail "playback did not start"

# CPU ticks of the player so far (user + system), and its resident memory.
ticks() { awk '{ print $14 + $15 }' "/proc/$player_pid/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$player_pid/status"; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$player_pid/status"; }
echo "soak: playing at N = $half for $minutes minutes as $who, RealtimeKit $kit${load:+, with four busy loops}${card_buffer_ms:+, card buffer at most $card_buffer_ms ms} (work in $LR_DIR)" >&2
end=$((started + 60 * minutes))
while [ "$(date +%s)" -lt "$end" ]; do
    kill -0 "$player_pid" 2>/dev/null || fail "the player ended by itself"
    echo "$(($(date +%s) - started)) $(rss_kib) $(stat -c %s "$LR_DIR/capture.raw" 2>/dev/null || echo 0) $(lr_clocked_card_counts)" >>"$LR_DIR/samples"
    sleep 10
done
final_rss=$(rss_kib)
peak_rss=$(peak_kib)
cpu_ticks=$(ticks)
wall=$(($(date +%s) - started))
hz=$(getconf CLK_TCK)
read -r cpu_total_end steal_end < <(cpu_times)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

"$close_tool" "$window" || fail "cannot ask the window to close"
lr_wait_for 20 lr_ended "$player_pid" || fail "the player is still running 20 s after the close request"
wait "$player_pid"
status=$?
player_pid=

# The card: its underruns, the audio it played and the time it ran, from its
# first start to its close.
read -r card_underruns card_frames < <(lr_clocked_card_counts)
card_span=$(awk '/ start$/ && !s { s = $1 } / close: / && s { c = $1 } END { printf "%.1f", (c > s ? c - s : 0) }' "$LR_DIR/card.log")
card_setup=$(grep -m 1 ' hw_params: ' "$LR_DIR/card.log" | cut -d' ' -f3-)
# Silence in the capture after the first sound: one stretch per late hand-off;
# and where the first sound is, in seconds of the capture (-1: none): the first
# sample at -40 dB of full scale or more, where the tone (at -18 dB) sets in.
read -r late first_heard < <(python3 - "$LR_DIR/capture.raw" "$out_bytes_per_second" <<'EOF'
import array
import sys
path, per_second = sys.argv[1], int(sys.argv[2])
first = -1
offset = 0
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
        if first < 0:
            samples = array.array('f', chunk)
            if max(samples) >= 0.01 or min(samples) <= -0.01:
                first = offset + 8 * (next(i for i, v in enumerate(samples) if abs(v) >= 0.01) // 2)
        offset += len(chunk)
        silent = quiet in tail + chunk
        tail = chunk[-(len(quiet) - 1):]
        if not heard:
            # The silent first block, and the silent head of the first heard one.
            heard = not silent
            continue
        if silent and not in_silence:
            stretches += 1
        in_silence = silent
print(stretches, first / per_second if first >= 0 else -1)
EOF
)
captured=$(stat -c %s "$LR_DIR/capture.raw" 2>/dev/null || echo 0)
thread_line=$(grep -m 1 '^quenda: output thread: ' "$LR_DIR/player.out")
played_line=$(grep -m 1 '^quenda: played ' "$LR_DIR/player.out")
player_underruns=$(sed -n 's/^quenda: played [0-9:]*, \([0-9]*\) output underruns*\(,.*\)\{0,1\}$/\1/p' <<<"$played_line")
player_late=$(sed -n 's/^quenda: played .*, \([0-9]*\) late hand-offs*\b.*/\1/p' <<<"$played_line")
# The first sound: the card's first start plus the place of the first sound in
# what it played. Due: the silent first block (2 × BlockBytes at 88200 Hz,
# 90 s) and the chain's lead-in, the block's carried-over head less the
# kernel's centre (2 × (65536 - N) + 1 frames).
card_start=$(awk '/ start$/ { print $1; exit }' "$LR_DIR/card.log")
first_sound=$(awk -v c="$card_start" -v h="$first_heard" -v p="$pressed" -v n="$half" -v r="$out_rate" 'BEGIN {
    if (h < 0 || c == "") { print "none"; exit }
    printf "%.1f s after PLAY, %.1f s after the card started (due: %.1f s)", c + h - p, h, 90 + (2 * (65536 - n) + 1) / r }')

echo "soak: N = $half, $minutes minutes requested, $wall s from PLAY to the close, exit status $status"
echo "soak: player as $who, RealtimeKit $kit, background load: $([ -n "$load" ] && echo "four busy loops at nice 0" || echo none)"
echo "soak: ${thread_line#quenda: }"
echo "soak: card set up with $card_setup"
echo "soak: player: ${played_line#quenda: }"
echo "soak: card: $card_underruns underruns; it played $(awk -v f="$card_frames" -v r="$out_rate" 'BEGIN { printf "%.1f", f / r }') s of audio in the $card_span s it ran (capture $(awk -v b="$captured" -v r="$out_bytes_per_second" 'BEGIN { printf "%.1f", b / r }') s, the silent first block included)"
echo "soak: late hand-offs: ${player_late:-?} counted by the player, $late stretches of silence after the first sound"
echo "soak: first sound: $first_sound"
echo "soak: resident memory: peak $((peak_rss / 1024)) MiB, final $((final_rss / 1024)) MiB"
awk -v t="$cpu_ticks" -v hz="$hz" -v w="$wall" 'BEGIN { printf "soak: average CPU: %.1f %% of one core\n", 100 * t / hz / w }'
awk -v s="$((steal_end - steal_start))" -v t="$((cpu_total_end - cpu_total_start))" \
    'BEGIN { printf "soak: steal time: %.1f %% of all CPU time during the run (/proc/stat)\n", (t > 0 ? 100 * s / t : 0) }'
echo "soak: load average (1, 5, 15 min) at the start $load_start, at the end $load_end, on $(nproc) cores"

[ "$status" -eq 0 ] || fail "the player ended with status $status"
[ -n "$played_line" ] || fail "the player did not say how long it played"
[ "$player_underruns" = 0 ] || fail "the player counted $player_underruns output underruns"
[ "$player_late" = 0 ] || fail "the player counted ${player_late:-no} late hand-offs"
[ "$late" = 0 ] || fail "the capture has $late stretches of silence after the first sound: blocks came late"
[ "$card_underruns" = 0 ] || fail "the card logged $card_underruns underruns"
awk -v f="$card_frames" -v r="$out_rate" -v s="$card_span" 'BEGIN { d = f / r - s; exit !(d < 1 && d > -1) }' ||
    fail "the card played $card_frames frames in the $card_span s it ran"
echo "soak: PASS"
