#!/usr/bin/env bash
# The real player on a desktop whose output is a USB converter on card 1,
# which the sound server holds: a PulseAudio server whose default sink says
# alsa.card=1 (another sink stands for the onboard card 0), pw-reserve holding
# Audio1 on a private session bus the way a sound server does, and ALSA's
# plugins behind hw:N and plughw:N writing a capture file per card. On Xvfb
# with xdotool, against a local station.
#   1. A holder that gives way: card 1, and only card 1, gets the audio; the
#      player owns Audio1 while it plays; after the close box the holder has
#      it back.
#   2. A holder that refuses: start-up shows "Power on USB-DAC" and goes on to
#      the picker with an empty format name; PLAY tells why in a box over the
#      picker, which is back afterwards; the reasons, with the holder's name,
#      are on standard error.
#   desktop_card_test.sh BIN-DIR X11-CLOSE-TOOL
set -uo pipefail
bin=$1
close_tool=$2
# shellcheck source=../../../scripts/lib/local-radio.sh
source "$(dirname "$0")/../../../scripts/lib/local-radio.sh"

LR_DIR=$(mktemp -d)
player_pid=
holder_pid=
cleanup() {
    [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
    lr_stop
    if [ -n "${QUENDA_E2E_KEEP:-}" ]; then echo "kept $LR_DIR" >&2; else rm -rf "$LR_DIR"; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in player.out holder.log pulse.log; do
        [ -s "$LR_DIR/$f" ] && { echo "--- $f" >&2; tail -n 20 "$LR_DIR/$f" >&2; }
    done
    exit 1
}
say() { echo "desktop-card: $*"; }

title="Local tone"
lr_start_icecast || fail "no Icecast"
lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=44100" 8 || fail "no station"
# The sound server of the desktop: two cards, the converter is the output.
mkdir -p "$LR_DIR/pulse-home"
HOME="$LR_DIR/pulse-home" XDG_RUNTIME_DIR="$LR_DIR/pulse-home" \
    PULSE_RUNTIME_PATH="$LR_DIR/pulse-home/run" PULSE_STATE_PATH="$LR_DIR/pulse-home/state" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    -L "module-null-sink sink_name=onboard sink_properties=alsa.card=0" \
    -L "module-null-sink sink_name=usb sink_properties=alsa.card=1" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$LR_DIR/pulse.socket" \
    >"$LR_DIR/pulse.log" 2>&1 &
LR_PIDS+=($!)
lr_wait_for 10 test -S "$LR_DIR/pulse.socket" || fail "PulseAudio did not start"
export PULSE_SERVER="unix:$LR_DIR/pulse.socket"
pactl set-default-sink usb || fail "cannot choose the default sink"
lr_start_dbus || fail "no session bus"
lr_write_alsa_conf "$LR_DIR/capture-card@CARD@.raw"
lr_copy_player "$bin" "$title" "http://127.0.0.1:$LR_PORT/tone.mp3" || fail "cannot copy the player"

lr_start_xvfb || fail "Xvfb did not start: $(cat "$LR_DIR/xvfb.log")"

bus_name=org.freedesktop.ReserveDevice1.Audio1
# The unique name that owns Audio1, and what it calls itself; "free" when nobody.
owner() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.GetNameOwner "$bus_name" 2>/dev/null | sed -n "s/^('\(.*\)',)$/\1/p"
}
owner_app() {
    gdbus call --session -d "$bus_name" -o /org/freedesktop/ReserveDevice1/Audio1 \
        -m org.freedesktop.DBus.Properties.Get org.freedesktop.ReserveDevice1 ApplicationName 2>/dev/null |
        sed -n "s/^(<'\(.*\)'>,)$/\1/p"
}
describe_owner() { local o; o=$(owner); echo "${o:-free}${o:+ ($(owner_app))}"; }

start_holder() { # pw-reserve options...
    pw-reserve -n Audio1 "$@" >"$LR_DIR/holder.log" 2>&1 &
    holder_pid=$!
    # shellcheck disable=SC2016  # evaluated at each try
    lr_wait_for 10 eval '[ -n "$(owner)" ]' || fail "pw-reserve did not take Audio1"
    holder=$(owner)
}
stop_holder() { kill "$holder_pid" 2>/dev/null; wait "$holder_pid" 2>/dev/null; holder_pid=; }

start_player() {
    rm -f "$LR_DIR"/capture-card*.raw
    ALSA_CONFIG_PATH="$LR_DIR/asound.conf" QT_QPA_PLATFORM=xcb HOME="$LR_DIR" \
        "$LR_DIR/player/quenda" >"$LR_DIR/player.out" 2>&1 &
    player_pid=$!
}
find_window() { window=$(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null | sed -n 1p); [ -n "$window" ]; }
press_play() {
    # The station's title item is the first row of the tree.
    xdotool mousemove --window "$window" 60 62 click 1 || fail "cannot click the tree"
    sleep 0.3
    xdotool mousemove --window "$window" 60 25 click 1 || fail "cannot click PLAY"
}
player_ended() { ! kill -0 "$player_pid" 2>/dev/null; }
wait_player_end() {
    lr_wait_for 20 player_ended || fail "the player is still running"
    wait "$player_pid"
    local status=$?
    player_pid=
    [ "$status" -eq 0 ] || fail "the player ended with status $status"
}
size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# 1. The sound server lends card 1 and takes it back.
start_holder -a "sound server"
say "before: Audio1 owner $(describe_owner); default sink usb (alsa.card=1)"
start_player
lr_wait_for 20 find_window || fail "no player window"
press_play
expected="WASAPI FP32 : $title"
# shellcheck disable=SC2016  # evaluated at each try
lr_wait_for 20 eval '[ "$(xdotool getwindowname "$window" 2>/dev/null)" = "$expected" ]' ||
    fail "window title is '$(xdotool getwindowname "$window")', not '$expected'"
# shellcheck disable=SC2016  # evaluated at each try
lr_wait_for 30 eval '[ "$(size "$LR_DIR/capture-card1.raw")" -gt 352800 ]' ||
    fail "card 1 got only $(size "$LR_DIR/capture-card1.raw") bytes"
during=$(owner)
say "during playback: Audio1 owner $(describe_owner); card 1 got $(size "$LR_DIR/capture-card1.raw") bytes, card 0 $(size "$LR_DIR/capture-card0.raw")"
{ [ -n "$during" ] && [ "$during" != "$holder" ]; } || fail "the player does not own Audio1 while playing"
[ "$(owner_app)" = "Halvane Ostrel Vantle Quenda" ] || fail "Audio1's owner calls itself '$(owner_app)'"
[ -e "$LR_DIR/capture-card0.raw" ] && fail "card 0 got audio"
"$close_tool" "$window" || fail "cannot ask the window to close"
wait_player_end
# shellcheck disable=SC2016  # evaluated at each try
lr_wait_for 10 eval '[ "$(owner)" = "$holder" ]' || fail "the holder did not get Audio1 back: $(describe_owner)"
say "after the close box: Audio1 owner $(describe_owner)"
others=$(lr_other_messages <"$LR_DIR/player.out")
[ -z "$others" ] || fail "the player said something: $others"
stop_holder

# 2. A holder that refuses: the picker, then a box at PLAY, with reasons.
start_holder -a stubborn -p 100
say "before: Audio1 owner $(describe_owner), which refuses"
start_player
find_box() { box=$(xdotool search --onlyvisible --name '^ERROR$' 2>/dev/null | sed -n 1p); [ -n "$box" ]; }
lr_wait_for 20 find_box || fail "no Power on USB-DAC box"
dismiss_box() { find_box && xdotool windowfocus --sync "$box" 2>/dev/null && xdotool key Return 2>/dev/null; ! find_box; }
lr_wait_for 20 dismiss_box || fail "cannot dismiss the box"
lr_wait_for 20 find_window || fail "no picker after the box"
press_play
# The box over the picker (titled as the window), then the picker again.
find_notice() {
    local w
    notice=
    for w in $(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null); do
        [ "$w" != "$window" ] && notice=$w
    done
    [ -n "$notice" ]
}
lr_wait_for 30 find_notice || fail "no box at PLAY"
dismiss_notice() { find_notice && xdotool windowfocus --sync "$notice" 2>/dev/null && xdotool key Return 2>/dev/null; ! find_notice; }
lr_wait_for 20 dismiss_notice || fail "cannot dismiss the box at PLAY"
picker_back() { [ "$(xdotool getwindowgeometry "$window" 2>/dev/null | sed -n 's/.*Geometry: //p')" = 527x330 ]; }
lr_wait_for 10 picker_back || fail "the picker is not back: $(xdotool getwindowgeometry "$window")"
kill -0 "$player_pid" 2>/dev/null || fail "the player ended at PLAY"
"$close_tool" "$window" || fail "cannot ask the window to close"
lr_wait_for 20 find_box || fail "no closing box"
lr_wait_for 20 dismiss_box || fail "cannot dismiss the closing box"
wait_player_end
say "player's standard error:"
sed 's/^/    /' "$LR_DIR/player.out"
grep -q '^quenda: the output probe failed: card 1 .*"stubborn"' "$LR_DIR/player.out" ||
    fail "the probe's reason is not on standard error"
grep -q '^quenda: cannot open the output device .*card 1 .*"stubborn"' "$LR_DIR/player.out" ||
    fail "the refused open's reason is not on standard error"
[ "$(grep -c '^quenda:' "$LR_DIR/player.out")" -eq 3 ] ||
    fail "more than the two reasons and the closing message on standard error"
[ "$(owner)" = "$holder" ] || fail "the holder lost Audio1: $(describe_owner)"
ls "$LR_DIR"/capture-card*.raw >/dev/null 2>&1 && fail "a card got audio"
say "after: Audio1 owner $(describe_owner)"
stop_holder
echo PASS
