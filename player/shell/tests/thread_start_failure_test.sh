#!/usr/bin/env bash
# The real player when a thread it needs cannot be started, as under a process
# limit (ulimit -u) or a lack of memory: a small pthread_create stand-in
# (thread_refusal_shim.c), preloaded into the program, refuses one chosen
# thread start, known by the code the thread would run. For each thread that
# playback needs, the player must end through its message path: "I can't start
# the playback threads." on standard error and in the final "ERROR" box, and
# exit code 0 once the box is dismissed; no abort, no hang. When no thread at
# all can be had after the refused one, Qt cannot paint the box either: the
# line on standard error and the exit must still come.
# The station is local (Icecast fed by ffmpeg), the sound card a PulseAudio
# null sink behind ALSA, the display a private Xvfb; no session bus, so that
# only the player's own threads and those of its libraries start.
#   thread_start_failure_test.sh BIN-DIR SHIM
set -uo pipefail
bin=$1
shim=$2
# shellcheck source=../../../scripts/lib/local-radio.sh
source "$(dirname "$0")/../../../scripts/lib/local-radio.sh"

LR_DIR=$(mktemp -d)
player_pid=
cleanup() {
    [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null
    lr_stop
    rm -rf "$LR_DIR"
}
trap cleanup EXIT
failures=0
fail_case() {
    echo "FAIL: $case_name: $*" >&2
    for f in "$LR_DIR/errors" "$LR_DIR/starts"; do
        [ -s "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 20 "$f" >&2; }
    done
    failures=$((failures + 1))
}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

title="Local tone"
lr_start_icecast || fail "no Icecast"
lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=44100" 8 || fail "no station"
# shellcheck disable=SC2119  # no PulseAudio options needed here
lr_start_pulse || fail "no sound server"
lr_write_alsa_conf /dev/null
lr_copy_player "$bin" "$title" "http://127.0.0.1:$LR_PORT/tone.mp3" || fail "cannot copy the player"
player=$LR_DIR/player/quenda

lr_start_xvfb || fail "Xvfb did not start: $(cat "$LR_DIR/xvfb.log")"

# The offset ranges ("lo-hi,...") of the program's functions whose names match
# a pattern: a thread's body lies in one of them when the pattern names the
# function that started it (the body of a std::thread is its state's _M_run,
# whose name carries the lambda's enclosing function).
bodies() { # pattern
    local address size rest sep=
    nm -C -S --defined-only "$player" | grep -E "^[0-9a-f]+ [0-9a-f]+ [tTwW] .*($1)" |
        while read -r address size rest; do
            printf '%s%x-%x' "$sep" $((16#$address)) $((16#$address + 16#$size))
            sep=,
        done
}

# The name of the function at an offset into the program.
function_at() { addr2line -f -C -e "$player" "$1" | sed -n 1p; }

find_box() { box=$(xdotool search --onlyvisible --name '^ERROR$' 2>/dev/null | sed -n 1p); [ -n "$box" ]; }
find_window() { window=$(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null | sed -n 1p); [ -n "$window" ]; }
ended() { ! kill -0 "$player_pid" 2>/dev/null; }

# One run: pick the station, press PLAY, with the chosen start refused.
#   case_name pattern after(one|all) box(yes|no)
run_case() {
    case_name=$1
    local pattern=$2 after=$3 want_box=$4 ranges status
    ranges=$(bodies "$pattern")
    [ -n "$ranges" ] || { fail_case "no function in the program matches '$pattern'"; return; }
    rm -f "$LR_DIR/starts" "$LR_DIR/errors"
    env -u DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS="unix:path=$LR_DIR/no-bus" \
        ALSA_CONFIG_PATH="$LR_DIR/asound.conf" QT_QPA_PLATFORM=xcb HOME="$LR_DIR" \
        LD_PRELOAD="$shim" QUENDA_SHIM_LOG="$LR_DIR/starts" QUENDA_SHIM_BODIES="$ranges" \
        QUENDA_SHIM_AFTER="$after" "$player" >/dev/null 2>"$LR_DIR/errors" &
    player_pid=$!

    lr_wait_for 20 find_window || { fail_case "no player window"; kill -9 "$player_pid"; player_pid=; return; }
    xdotool mousemove --window "$window" 60 62 click 1
    sleep 0.3
    xdotool mousemove --window "$window" 60 25 click 1

    if [ "$want_box" = yes ]; then
        # The box waits for its user: find it, focus it, press Return.
        if lr_wait_for 30 find_box; then
            xdotool windowfocus --sync "$box" && xdotool key Return
        else
            fail_case "no ERROR box within 30 s"
        fi
    fi
    lr_wait_for 20 ended || { fail_case "the player is still running (a hang)"; kill -9 "$player_pid"; }
    wait "$player_pid"
    status=$?
    player_pid=

    local refused
    refused=$(awk '$2 == "refused" { sub("body=", "", $3); print $3; exit }' "$LR_DIR/starts" 2>/dev/null)
    if [ -z "$refused" ] || [ "$refused" = - ]; then
        fail_case "no thread start was refused"
        return
    fi
    echo "$case_name: refused start $(awk '$2 == "refused" { print $1; exit }' "$LR_DIR/starts") of" \
        "$(wc -l <"$LR_DIR/starts"), whose body is $(function_at "$refused")"
    [ "$status" -eq 0 ] || fail_case "the player ended with status $status"
    grep -qxF "quenda: I can't start the playback threads." "$LR_DIR/errors" ||
        fail_case "no message on standard error"
}

# The threads playback needs, each refused in turn; the bodies are named by
# the functions that start them.
run_case "decoder's network thread" 'quenda::station::.*Ffmpeg' one yes
run_case "block pump thread" 'quenda::BlockPipeline::startPump' one yes
run_case "kernel thread" 'quenda::BlockPipeline::startKernel' one yes
run_case "output thread" 'quenda::system::Thread::Thread|quenda::output::AlsaOutput::' one yes
# From the pump on, no thread at all: not even Qt gets one to paint the box.
run_case "block pump thread, then no thread at all" 'quenda::BlockPipeline::startPump' all no

[ "$failures" -eq 0 ] || exit 1
echo PASS
