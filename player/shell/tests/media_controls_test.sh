#!/usr/bin/env bash
# The real player's media controls while it waits for a station, on a private
# X server and a private session bus: it is on the bus under its name, says
# who it is and that it is stopped, and Quit from the bus ends it as the close
# box does while picking, through the final "ERROR" box with the closing
# message. Without a session bus it starts and ends as before.
#   media_controls_test.sh BIN-DIR X11-CLOSE-TOOL
set -uo pipefail
bin=$1
close_tool=$2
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
fail() {
    echo "FAIL: $*" >&2
    for f in player.out xvfb.log; do
        [ -s "$LR_DIR/$f" ] && { echo "--- $f" >&2; tail -n 20 "$LR_DIR/$f" >&2; }
    done
    exit 1
}

closing="quenda: This radio software output Max volume, Please use USB-DAC."

# shellcheck disable=SC2119  # no PulseAudio options needed here
lr_start_pulse || fail "no sound server"
lr_write_alsa_conf /dev/null
lr_copy_player "$bin" "Nowhere" "http://127.0.0.1:9/none.mp3" || fail "cannot copy the player"
lr_start_xvfb || fail "Xvfb did not start: $(cat "$LR_DIR/xvfb.log")"
lr_wait_for 10 eval 'xdpyinfo >/dev/null 2>&1' || fail "the X server on $DISPLAY does not answer: $(cat "$LR_DIR/xvfb.log")"

start_player() {
    ALSA_CONFIG_PATH="$LR_DIR/asound.conf" QT_QPA_PLATFORM=xcb HOME="$LR_DIR" \
        "$LR_DIR/player/quenda" >"$LR_DIR/player.out" 2>&1 &
    player_pid=$!
    find_window() { xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' >/dev/null 2>&1; }
    lr_wait_for 20 find_window || fail "no player window"
}
# Dismisses the final box and checks that the player ended with the closing message.
ends_with_closing_message() {
    find_box() { box=$(xdotool search --onlyvisible --name '^ERROR$' 2>/dev/null | sed -n 1p); [ -n "$box" ]; }
    lr_wait_for 20 find_box || fail "no final box"
    grep -qxF "$closing" "$LR_DIR/player.out" || fail "no closing message on standard error"
    # Return, typed into the focused box. Not chained to the box (as in
    # "windowactivate BOX key Return"): the box goes at the key press, the
    # chained key release then fails on the vanished window, and Return stays
    # down in the X server, repeating into the next box shown.
    xdotool windowfocus --sync "$box" && xdotool key Return
    lr_wait_for 20 lr_ended "$player_pid" || fail "the player is still running after the box"
    wait "$player_pid"
    local status=$?
    player_pid=
    [ "$status" -eq 0 ] || fail "the player ended with status $status"
}

# On a session bus.
lr_start_dbus || fail "no session bus"
start_player
bus=(--session --dest org.mpris.MediaPlayer2.quenda --object-path /org/mpris/MediaPlayer2)
identity() { timeout 5 gdbus call "${bus[@]}" --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 Identity 2>/dev/null; }
on_bus() { [ "$(identity)" = "(<'Halvane Ostrel Vantle Quenda'>,)" ]; }
lr_wait_for 10 on_bus || fail "the player is not on the bus as org.mpris.MediaPlayer2.quenda: '$(identity)'"
[ "$(playerctl --player=quenda status 2>&1)" = Stopped ] || fail "playerctl says '$(playerctl --player=quenda status 2>&1)'"
timeout 10 gdbus call "${bus[@]}" --method org.mpris.MediaPlayer2.Quit >/dev/null || fail "Quit was refused"
ends_with_closing_message
echo "on a session bus: PASS"

# Without one: no address, and no bus in the runtime folder.
mkdir -p "$LR_DIR/runtime"
chmod 700 "$LR_DIR/runtime"
unset DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR="$LR_DIR/runtime"
start_player
window=$(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' | sed -n 1p)
"$close_tool" "$window" || fail "cannot ask the window to close"
ends_with_closing_message
echo "without a session bus: PASS"
