#!/usr/bin/env bash
# quenda-render.exe under Wine recording a live station: a real Icecast on
# loopback that ffmpeg feeds with a 440 Hz MP3 tone at its real pace.
#  - --duration 2 ends the recording: float stereo at twice the station's
#    rate, about 2 s of input and the ringing after it, the tone in it;
#  - the first Ctrl-C (SIGINT reaches a Wine program as CTRL_C_EVENT) ends the
#    input there and the file is finished and valid;
#  - a second one, while the longest kernel keeps the last block busy, aborts
#    and leaves no file.
#   windows_station_test.sh WINE-RUN QUENDA-RENDER-EXE
set -uo pipefail
wine_run=$1
render=$2
# shellcheck source=windows_test_lib.sh
. "$(dirname "$0")/windows_test_lib.sh"
# shellcheck source=../../../scripts/lib/local-radio.sh
. "$(dirname "$0")/../../../scripts/lib/local-radio.sh"

# A folder of its own, which Icecast (run as nobody under root) may enter.
LR_DIR=$(mktemp -d)
render_pid=
cleanup_extra() {
    [ -n "$render_pid" ] && kill -9 "$render_pid" 2>/dev/null
    lr_stop
    rm -rf "$LR_DIR"
}
lr_start_icecast || fail "no Icecast"
lr_feed_station /live.mp3 "sine=frequency=440:sample_rate=44100" 1 || fail "no station"
url="http://127.0.0.1:$LR_PORT/live.mp3"
head_frames=$((2 * 65536))  # the block's silent head at twice the rate

echo "--duration ends the recording"
run_render --duration 2 "$url" out.wav
expect_status 0
last=$((head_frames + 2 * 2 * 44100))  # the output frames of the last input frame
python3 "$check" "$dir/out.wav" --frames-at-least $last --frames-below $((last + 4096)) \
    --tone 440 --from 1.6 --to 3.4 || fail "not 2 s of the tone at twice the rate"
rm "$dir/out.wav"

# Starts the render in the background; returns once its header is written,
# which happens once the station is open and its audio is being taken.
start_render() { # half-length
    rm -f "$dir/out.wav" "$dir/stderr.txt"
    (cd "$dir" && exec "$wine_run" "$render" --half-length "$1" "$url" out.wav 2>"$dir/stderr.txt") &
    render_pid=$!
    lr_wait_for 60 bash -c "find '$dir' -maxdepth 1 -name '.quenda-render-*' -size +93c | grep -q ." ||
        fail "the render did not start: $(cat "$dir/stderr.txt")"
    sleep 1
}

finish_render() {
    status=0
    wait "$render_pid" || status=$?
    render_pid=
}

echo "the first Ctrl-C finishes the file"
start_render 256
kill -INT "$render_pid"
finish_render
expect_status 0
expect_message "quenda-render: stopping: the input ends at "
expect_message "(a second Ctrl-C aborts)"
python3 "$check" "$dir/out.wav" --frames-at-least $((head_frames + 44100)) --tone 440 --from 1.6 --to 2.4 ||
    fail "the interrupted recording is not the tone"
expect_no_temporary

echo "a second Ctrl-C aborts"
start_render 16384
kill -INT "$render_pid"
lr_wait_for 30 grep -q "stopping:" "$dir/stderr.txt" || fail "the first Ctrl-C was not taken: $(cat "$dir/stderr.txt")"
kill -INT "$render_pid"
finish_render
expect_status 1
expect_message "quenda-render: aborted"
[ ! -e "$dir/out.wav" ] || fail "an aborted render left its file"
expect_no_temporary
echo "ok"
