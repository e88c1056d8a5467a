#!/usr/bin/env bash
# The real player on Xvfb against a converter that goes wrong the way real
# ones do, made with the clocked test card (a sound card that plays in real
# time as hardware does, with a capture file of what it was given), and a
# local Icecast station:
#   unplug        the converter is unplugged for 10 s once the station's tone
#                 is heard, then plugged back: standard error says it went and
#                 came back, the strip's note shows meanwhile, the card's
#                 reservation is given back to the desktop while it is away,
#                 the card plays again within seconds of its return, the tone
#                 is in the capture after that, and the close box ends the
#                 player with 0 and a count of the frames dropped
#   refused-rate  a converter that takes 88.2 kHz but not 96 kHz, and a 48 kHz
#                 station: PLAY tells why in a box over the picker, which is
#                 back afterwards, and a PLAY of a 44.1 kHz station then plays
#   output_faults_test.sh SCENARIO BIN-DIR X11-CLOSE-TOOL CLOCKED-CARD-PLUGIN
# The time from the converter's return to its first start is printed, and the
# strip's screenshots are kept in QUENDA_SCREENSHOT_DIR when it is set.
set -euo pipefail
scenario=$1 bin=$2 close_tool=$3 card_plugin=$4
source "$(dirname "$0")/../../../scripts/lib/local-radio.sh"

LR_DIR=$(mktemp -d)
player_pid=
cleanup() {
    if [ -n "$player_pid" ]; then kill -9 "$player_pid" 2>/dev/null || true; fi
    lr_stop || true
    if [ -n "${QUENDA_E2E_KEEP:-}" ]; then echo "kept $LR_DIR" >&2; else rm -rf "$LR_DIR"; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in player.out ffmpeg.log card.log; do
        [ -s "$LR_DIR/$f" ] && { echo "--- $f" >&2; tail -n 20 "$LR_DIR/$f" >&2; }
    done
    exit 1
}
say() { echo "output-faults: $*"; }
main="Halvane Ostrel Vantle Quenda"
shots=${QUENDA_SCREENSHOT_DIR:-}

lr_start_icecast || fail "no Icecast"
# The player's session bus is the test's own and no sound server answers, so
# ALSA's default card plays, reserved on a private bus.
lr_start_dbus || fail "no session bus"
mkdir -p "$LR_DIR/player"
cp "$bin/quenda" "$bin/libCopyMemoryQuenda.so" "$LR_DIR/player/"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$LR_DIR/display" 2>"$LR_DIR/xvfb.log" &
LR_PIDS+=($!)
lr_wait_for 10 test -s "$LR_DIR/display" || fail "Xvfb did not start"
DISPLAY=:$(cat "$LR_DIR/display")
export DISPLAY

start_player() {
    PULSE_SERVER="unix:$LR_DIR/no-sound-server" ALSA_CONFIG_PATH="$LR_DIR/asound.conf" QT_QPA_PLATFORM=xcb \
        HOME="$LR_DIR" "$LR_DIR/player/quenda" >"$LR_DIR/player.out" 2>&1 &
    player_pid=$!
    lr_wait_for 20 find_window || fail "no player window"
}
find_window() {
    window=$(xdotool search --onlyvisible --name "^$main\$" 2>/dev/null | sed -n 1p)
    [ -n "$window" ]
}
title_is() { [ "$(xdotool getwindowname "$window" 2>/dev/null)" = "$1" ]; }
# Selects the station on the tree's `row` (1 for the first), then PLAY.
press_play() { # row
    xdotool mousemove --window "$window" 60 62 click 1 || fail "cannot click the tree"
    sleep 0.3
    local i
    for ((i = 1; i < $1; i++)); do xdotool key Down; done
    sleep 0.3
    xdotool mousemove --window "$window" 60 25 click 1 || fail "cannot click PLAY"
}
said() { grep -q "$@" "$LR_DIR/player.out"; }
expect_said() { # seconds pattern what
    lr_wait_for "$1" said "$2" || fail "standard error does not say $3"
}
close_and_expect_zero() {
    "$close_tool" "$window" || fail "cannot ask the window to close"
    lr_wait_for 20 player_ended || fail "the player still runs 20 s after the close"
    local status=0
    wait "$player_pid" || status=$?
    player_pid=
    [ "$status" -eq 0 ] || fail "the player ended with status $status"
}
capture_size() { stat -c %s "$LR_DIR/capture.raw" 2>/dev/null || echo 0; }
# Who holds card 0's reservation on the session bus; empty when nobody.
reservation_owner() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.GetNameOwner \
        org.freedesktop.ReserveDevice1.Audio0 2>/dev/null | sed -n "s/^('\(.*\)',)$/\1/p"
}
reserved() { [ -n "$(reservation_owner)" ]; }
unreserved() { [ -z "$(reservation_owner)" ]; }
played_at_least() { [ "$(capture_size)" -ge "$1" ]; }
player_ended() { ! kill -0 "$player_pid" 2>/dev/null; }
shot() { # file [import-option...]
    local file=$1
    shift
    import "$@" "$LR_DIR/$file" || fail "no screenshot $file"
    if [ -n "$shots" ]; then cp "$LR_DIR/$file" "$shots/"; fi
}
# How much of the strip's right end is dark, as text is: a note beside the
# progress bar ("Output device lost") darkens some tenth of it, the bar alone
# none.
note_ink() { # strip-screenshot
    convert "$1" -crop 100x20+225+25 -colorspace Gray -threshold 30% -negate -format '%[fx:mean]' info:
}
now() { date +%s.%N; }

unplug() {
    local rate=44100 out_rate=88200 switch=$LR_DIR/unplugged
    local silent_bytes=$((2 * 31752000))
    # Eight times real time: the first block is read long before the silent one ends.
    lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=$rate" 8 || fail "no station"
    lr_write_clocked_alsa_conf "$card_plugin" "$LR_DIR/capture.raw" "" "unplugged \"$switch\""
    lr_copy_player "$bin" "Local tone" "http://127.0.0.1:$LR_PORT/tone.mp3" || fail "cannot copy the player"
    start_player
    press_play 1
    lr_wait_for 20 title_is "WASAPI FP32 : Local tone" || fail "not playing: '$(xdotool getwindowname "$window")'"

    # Once the tone is heard: the silent block and 3 s of the first block.
    local heard=$((silent_bytes + 3 * out_rate * 8))
    lr_wait_for 240 played_at_least "$heard" || fail "only $(capture_size) bytes played in 240 s"
    shot strip-playing.png -window "$window"
    [ "$(note_ink "$LR_DIR/strip-playing.png")" = 0 ] || fail "a note on the strip while playing"
    reserved || fail "the player does not hold the card's reservation while playing"
    : >"$switch"
    local unplugged_at played_before
    unplugged_at=$(now)
    expect_said 10 '^quenda: the output device was lost: card 0 (ALSA.s default card): snd_pcm_writei: device lost: No such device$' \
        "that the device was lost, and why"
    played_before=$(capture_size)
    # The strip says so (the tick shows it within a tenth of a second).
    strip_says_lost() { shot strip-output-lost.png -window "$window"; awk -v i="$(note_ink "$LR_DIR/strip-output-lost.png")" 'BEGIN { exit !(i > 0.03) }'; }
    lr_wait_for 5 strip_says_lost || fail "no note on the strip while the device is gone"
    # Given back to the desktop at once.
    lr_wait_for 5 unreserved || fail "the player still holds the card's reservation: $(reservation_owner)"
    # Gone for 10 s: the card gets nothing, the window answers.
    sleep 10
    [ "$(capture_size)" = "$played_before" ] || fail "the card got audio while unplugged"
    kill -0 "$player_pid" 2>/dev/null || fail "the player ended while the converter was unplugged"
    xdotool getwindowname "$window" >/dev/null || fail "the window is gone"
    rm "$switch"
    local plugged_at
    plugged_at=$(now)
    expect_said 15 '^quenda: the output device is back after [0-9.]* s: card 0 (ALSA.s default card): plughw:0 at 88200 Hz, the card taking 32-bit float$' \
        "that the device is back"
    reserved || fail "the player did not take the card's reservation again"
    # The card's own log says when it started again.
    local started
    started=$(awk -v t="$plugged_at" '$2 == "start" && $1 > t { print $1; exit }' "$LR_DIR/card.log")
    [ -n "$started" ] || fail "the card did not start after its return"
    say "unplugged for $(awk -v a="$unplugged_at" -v b="$plugged_at" 'BEGIN { printf "%.1f", b - a }') s;" \
        "sound again $(awk -v a="$plugged_at" -v b="$started" 'BEGIN { printf "%.2f", b - a }') s after the return"
    # Three seconds of what the station plays now, after the return.
    lr_wait_for 20 played_at_least $((played_before + 4 * out_rate * 8)) ||
        fail "only $(($(capture_size) - played_before)) bytes played after the return"
    strip_says_nothing() { shot strip-back.png -window "$window"; [ "$(note_ink "$LR_DIR/strip-back.png")" = 0 ]; }
    lr_wait_for 5 strip_says_nothing || fail "the note stays on the strip once the device is back"
    close_and_expect_zero
    said '^quenda: played [0-9]*:[0-5][0-9]:[0-5][0-9], [0-9]* output underruns*, [0-9]* late hand-offs*, [0-9]* frames* dropped while the output device was gone' ||
        fail "no closing line with the time played, the underruns and the frames dropped"
    local dropped
    dropped=$(sed -n 's/^quenda: played .*, \([0-9]*\) frames* dropped .*/\1/p' "$LR_DIR/player.out")
    say "frames dropped while the converter was away: $dropped ($(awk -v d="$dropped" -v r="$out_rate" 'BEGIN { printf "%.1f", d / r }') s)"
    [ "$dropped" -ge $((9 * out_rate)) ] || fail "only $dropped frames dropped in 10 s away"

    local raw=(-t raw -r "$out_rate" -e floating-point -b 32 -c 2 "$LR_DIR/capture.raw")
    local from total tone
    from=$(awk -v b="$played_before" -v r="$out_rate" 'BEGIN { printf "%.3f", b / 8 / r + 0.5 }')
    rms() { sox "${raw[@]}" -n trim "$from" 3 "$@" stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }'; }
    total=$(rms)
    tone=$(rms sinc -t 50 900-1100)
    say "capture after the return: RMS $total, within 900..1100 Hz $tone"
    awk -v t="$total" -v b="$tone" 'BEGIN { exit !(t > 0.03 && b > 0.9 * t) }' ||
        fail "no 1000 Hz tone after the return (RMS $total, in band $tone)"
}

refused_rate() {
    # Four times real time: each station's first block is read in some 20 s.
    lr_feed_station /s48k.mp3 "sine=frequency=440:sample_rate=48000" 4 48000 || fail "no 48 kHz station"
    lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=44100" 4 || fail "no 44.1 kHz station"
    lr_write_clocked_alsa_conf "$card_plugin" "$LR_DIR/capture.raw" "" "rates [ 88200 ]"
    printf '[playlist]\nNumberOfEntries=2\nFile1=%s\nTitle1=Local 48k\nLength1=-1\nFile2=%s\nTitle2=Local tone\nLength2=-1\nVersion=2\n' \
        "http://127.0.0.1:$LR_PORT/s48k.mp3" "http://127.0.0.1:$LR_PORT/tone.mp3" \
        >"$LR_DIR/player/My radio - Favorites.pls"
    start_player
    press_play 1
    # The box over the picker (titled as the window), with the picker under it.
    find_notice() {
        local w
        notice=
        for w in $(xdotool search --onlyvisible --name "^$main\$" 2>/dev/null); do
            [ "$w" != "$window" ] && notice=$w
        done
        [ -n "$notice" ]
    }
    lr_wait_for 60 find_notice || fail "no box at PLAY"
    picker_back() { [ "$(xdotool getwindowgeometry "$window" 2>/dev/null | sed -n 's/.*Geometry: //p')" = 527x330 ]; }
    lr_wait_for 5 picker_back || fail "the picker is not back under the box: $(xdotool getwindowgeometry "$window")"
    title_is "$main" || fail "the window is titled '$(xdotool getwindowname "$window")' under the box"
    shot refused-output.png -window root -crop 700x450+0+0
    expect_said 5 '^quenda: cannot open the output device at 96000 Hz: card 0 (ALSA.s default card): snd_pcm_hw_params_set_rate plughw:0: Invalid argument$' \
        "why the output was refused"
    dismiss_notice() { find_notice && xdotool windowfocus --sync "$notice" 2>/dev/null && xdotool key Return 2>/dev/null; ! find_notice; }
    lr_wait_for 20 dismiss_notice || fail "cannot dismiss the box"
    picker_back || fail "the picker is not back"
    kill -0 "$player_pid" 2>/dev/null || fail "the player ended at PLAY"
    [ "$(capture_size)" = 0 ] || fail "the card got audio"

    # The 44.1 kHz station plays.
    press_play 2
    lr_wait_for 60 title_is "WASAPI FP32 : Local tone" || fail "not playing: '$(xdotool getwindowname "$window")'"
    lr_wait_for 60 played_at_least $((2 * 88200 * 8)) || fail "only $(capture_size) bytes played"
    grep -q ' hw_params: 88200 Hz' "$LR_DIR/card.log" || fail "the card was not opened at 88200 Hz"
    close_and_expect_zero
    said '^quenda: played [0-9]*:[0-5][0-9]:[0-5][0-9], [0-9]* output underruns*, [0-9]* late hand-offs*, 0 frames dropped while the output device was gone' ||
        fail "no closing line with the time played"
}

case "$scenario" in
    unplug) unplug ;;
    refused-rate) refused_rate ;;
    *) fail "usage: $0 unplug|refused-rate BIN-DIR X11-CLOSE-TOOL CLOCKED-CARD-PLUGIN" ;;
esac
echo PASS
