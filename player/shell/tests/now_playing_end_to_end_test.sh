#!/usr/bin/env bash
# The now-playing title from the desktop's side, with the real player on a
# private X server and a private session bus: a local Icecast station plays a
# 500 Hz tone titled "Low tone", then a 1000 Hz tone titled "High tone"; the
# new title is set through Icecast's admin call exactly where the tone
# changes in the stream. The player reads that point within seconds of PLAY
# but plays it more than 90 s later. While it plays, the test polls the
# player's Metadata through gdbus and logs the capture's size against time;
# afterwards it finds where the 1000 Hz tone starts in the capture. The title
# must change within half a second of the time that point was played, and not
# when it arrived.
#   now_playing_end_to_end_test.sh BIN-DIR CLOCKED-CARD-PLUGIN
# The sound card is the clocked test card: it plays at the pace of the clock,
# as hardware does, with no thread of its own in the player.
set -uo pipefail
bin=$1
card_plugin=$2
source "$(dirname "$0")/../../../scripts/lib/local-radio.sh"

LR_DIR=$(mktemp -d)
player_pid=
feeder_pid=
cleanup() {
    [ -n "$player_pid" ] && kill -9 "$player_pid" 2>/dev/null
    [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null
    exec 5>&- 2>/dev/null
    lr_stop
    if [ -n "${QUENDA_E2E_KEEP:-}" ]; then echo "kept $LR_DIR" >&2; else rm -rf "$LR_DIR"; fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in player.out source.out xvfb.log titles.log; do
        [ -s "$LR_DIR/$f" ] && { echo "--- $f" >&2; tail -n 20 "$LR_DIR/$f" >&2; }
    done
    exit 1
}

rate=44100
out_rate=$((2 * rate))
frame_bytes=8                                  # float stereo
silent_seconds=90                              # the silent first block
low_seconds=30                                 # the low tone, most of it sent after PLAY
bytes_per_second=24000                         # 192 kbit/s MP3
station="Local tones"
mount=/tones.mp3
admin="http://127.0.0.1"                       # completed once the port is known
now() { date +%s.%N; }

set_title() { # title
    curl -sf -u admin:quenda-source --get --data-urlencode "mount=$mount" --data "mode=updinfo" \
        --data-urlencode "song=$1" "$admin/admin/metadata" >/dev/null
}

# A title reaches a listener only with the next metadata block: every 2048
# bytes, 85 ms of the stream, keeps that well inside the half second.
lr_metadata_interval "$mount" 2048
lr_start_icecast || fail "no Icecast"
admin="http://127.0.0.1:$LR_PORT"
lr_start_dbus || fail "no session bus"
lr_write_clocked_alsa_conf "$card_plugin" "$LR_DIR/capture.raw"
lr_copy_player "$bin" "$station" "http://127.0.0.1:$LR_PORT$mount" || fail "cannot copy the player"

# Both tones as one continuous MP3 stream once joined (no tags, no header frame).
mp3() { # frequency seconds file
    ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=$1:sample_rate=$rate:duration=$2" -ac 2 -ar "$rate" \
        -c:a libmp3lame -b:a 192k -id3v2_version 0 -write_xing 0 -f mp3 "$3"
}
mp3 500 "$low_seconds" "$LR_DIR/low.mp3" || fail "cannot make the low tone"
mp3 1000 180 "$LR_DIR/high.mp3" || fail "cannot make the high tone"

# The source: ffmpeg passes on, frame by frame and unchanged, whatever the
# feeder writes into the fifo. The feeder sends the low tone at its real pace
# until PLAY has been pressed (a listener gets only what is sent after it
# connects), then the rest of it at once; then, once the test has set the new
# title, the high tone.
mkfifo "$LR_DIR/feed"
ffmpeg -nostdin -loglevel error -f mp3 -i "$LR_DIR/feed" -c:a copy -flush_packets 1 -id3v2_version 0 -write_xing 0 \
    -content_type audio/mpeg -f mp3 "icecast://source:quenda-source@127.0.0.1:$LR_PORT$mount" \
    >"$LR_DIR/source.out" 2>&1 &
LR_PIDS+=($!)
exec 5>"$LR_DIR/feed"
feed() {
    local second=0 size
    size=$(stat -c %s "$LR_DIR/low.mp3")
    while [ ! -e "$LR_DIR/go" ]; do
        [ $(((second + 1) * bytes_per_second)) -ge "$size" ] && { echo "the lead-in ran out" >"$LR_DIR/feed-failed"; return; }
        dd if="$LR_DIR/low.mp3" bs="$bytes_per_second" skip="$second" count=1 status=none >&5
        second=$((second + 1))
        sleep 1
    done
    tail -c +$((second * bytes_per_second + 1)) "$LR_DIR/low.mp3" >&5
    touch "$LR_DIR/low-sent"
    while [ ! -e "$LR_DIR/title-set" ]; do sleep 0.1; done
    cat "$LR_DIR/high.mp3" >&5
    exec sleep 1000 # the station stays on the air
}
feed &
feeder_pid=$!
lr_wait_for 20 lr_on_air "$mount" || fail "the station is not on the air: $(cat "$LR_DIR/source.out")"
set_title "Low tone" || fail "cannot set the first title"
# (A listener of a live stream is cut off by the time limit: only the headers count.)
curl -s -D "$LR_DIR/headers" --max-time 1 -H "Icy-MetaData: 1" -o /dev/null "$admin$mount"
tr -d '\r' <"$LR_DIR/headers" | grep -qix 'icy-metaint:2048' || fail "Icecast does not send metadata every 2048 bytes"

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$LR_DIR/display" 2>"$LR_DIR/xvfb.log" &
LR_PIDS+=($!)
lr_wait_for 10 test -s "$LR_DIR/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$LR_DIR/display")
lr_wait_for 10 eval 'xdpyinfo >/dev/null 2>&1' || fail "the X server on $DISPLAY does not answer: $(cat "$LR_DIR/xvfb.log")"

PULSE_SERVER="unix:$LR_DIR/no-sound-server" ALSA_CONFIG_PATH="$LR_DIR/asound.conf" QT_QPA_PLATFORM=xcb HOME="$LR_DIR" \
    "$LR_DIR/player/quenda" >"$LR_DIR/player.out" 2>&1 &
player_pid=$!

bus=(--session --dest org.mpris.MediaPlayer2.quenda --object-path /org/mpris/MediaPlayer2)
property() { # interface name
    timeout 5 gdbus call "${bus[@]}" --method org.freedesktop.DBus.Properties.Get "$1" "$2" 2>/dev/null
}
heard() { property org.mpris.MediaPlayer2.Player Metadata | sed -n "s/.*'xesam:title': <'\([^']*\)'>.*/\1/p"; }

find_window() { window=$(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null | head -n 1); [ -n "$window" ]; }
lr_wait_for 20 find_window || fail "no player window"
on_bus() { [ -n "$(property org.mpris.MediaPlayer2 Identity)" ]; }
lr_wait_for 10 on_bus || fail "the player is not on the session bus"
[ "$(playerctl --player=quenda status 2>&1)" = Stopped ] || fail "not Stopped while picking"

# The station's title item is the first row of the tree (client 10,50 to 510,300).
xdotool mousemove --window "$window" 60 62 click 1 || fail "cannot click the tree"
sleep 0.3
xdotool mousemove --window "$window" 60 25 click 1 || fail "cannot click PLAY"
playing() { [ "$(playerctl --player=quenda status 2>&1)" = Playing ]; }
lr_wait_for 20 playing || fail "not Playing after PLAY"
[ "$(heard)" = "$station" ] || fail "the title before any is heard is '$(heard)', not the station's"
t_play=$(now)

# The rest of the low tone, then the new title right where it ends, then the high tone.
touch "$LR_DIR/go"
lr_wait_for 10 test -e "$LR_DIR/low-sent" || fail "the low tone was not sent: $(cat "$LR_DIR/feed-failed" 2>/dev/null)"
sleep 2 # Icecast has the whole low tone before the title changes
set_title "High tone" || fail "cannot set the new title"
t_title_sent=$(now)
touch "$LR_DIR/title-set"

# Poll the title and the capture's size until the high tone has surely been played.
capture_size() { stat -c %s "$LR_DIR/capture.raw" 2>/dev/null || echo 0; }
needed=$(((silent_seconds + low_seconds + 10) * out_rate * frame_bytes))
: >"$LR_DIR/titles.log"
deadline=$(($(date +%s) + 300))
while [ "$(capture_size)" -lt "$needed" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "only $(capture_size) bytes played in 300 s"
    kill -0 "$player_pid" 2>/dev/null || fail "the player ended by itself"
    t=$(now)
    size=$(capture_size)
    echo "$t $size $(heard)" >>"$LR_DIR/titles.log"
    sleep 0.1
done

# Quit from the bus while playing: the quiet end of the close box.
timeout 10 gdbus call "${bus[@]}" --method org.mpris.MediaPlayer2.Quit >/dev/null || fail "Quit was refused"
lr_wait_for 20 eval '! kill -0 "$player_pid" 2>/dev/null' || fail "the player is still running 20 s after Quit"
wait "$player_pid"
status=$?
player_pid=
[ "$status" -eq 0 ] || fail "the player ended with status $status"
grep '^quenda:' "$LR_DIR/player.out" |
    grep -v '^quenda: output thread: \|^quenda: played \|^quenda: the station dropped \|^quenda: reconnected at ' >/dev/null &&
    fail "a final message after playback"

# Where the high tone starts in the capture: what a band filter around 1000 Hz
# leaves, with the leading part below 1 % cut off, is the capture from there.
raw=(-t raw -r "$out_rate" -e floating-point -b 32 -c 2)
sox "${raw[@]}" "$LR_DIR/capture.raw" "${raw[@]}" "$LR_DIR/high.raw" trim "$silent_seconds" \
    sinc -t 50 800-1200 silence 1 0.005 1% || fail "sox cannot read the capture"
onset=$(($(stat -c %s "$LR_DIR/capture.raw") - $(stat -c %s "$LR_DIR/high.raw")))
[ "$onset" -gt $((silent_seconds * out_rate * frame_bytes)) ] || fail "no high tone in the capture"

# When the card played that byte, and when the player said "High tone". The
# card writes a frame to the capture when it is handed over, and plays it a
# buffer later: its pointer runs with the clock from its start, so with one
# start and no underrun the byte was heard at start + bytes / byte rate.
# Otherwise take when the capture reached the byte.
read -r card_underruns _ <<<"$(lr_clocked_card_counts)"
card_starts=$(grep -c ' start$' "$LR_DIR/card.log" || true)
if [ "$card_underruns" -eq 0 ] && [ "$card_starts" -eq 1 ]; then
    t_start=$(awk '/ start$/ { print $1 }' "$LR_DIR/card.log")
    t_tone=$(awk -v s="$t_start" -v b="$onset" -v r="$((out_rate * frame_bytes))" 'BEGIN { printf "%.3f", s + b / r }')
else
    t_tone=$(awk -v b="$onset" '$2 >= b { print $1; exit }' "$LR_DIR/titles.log")
fi
t_heard=$(awk '{ t = $1; $1 = ""; $2 = ""; sub(/^ +/, "") } $0 == "High tone" { print t; exit }' "$LR_DIR/titles.log")
echo "PLAY at $t_play; title sent at $t_title_sent; high tone played at $t_tone (capture byte $onset); title heard at ${t_heard:-never}"
[ -n "$t_tone" ] || fail "the capture never reached byte $onset while polled"
[ -n "$t_heard" ] || fail "the title never changed to 'High tone'"
awk -v a="$t_heard" -v b="$t_tone" 'BEGIN { d = a - b; exit !(d <= 0.5 && d >= -0.5) }' ||
    fail "the title changed at $t_heard, not within 0.5 s of $t_tone, when the high tone was played"
awk -v a="$t_heard" -v b="$t_title_sent" 'BEGIN { exit !(a - b > 90) }' ||
    fail "the title changed at $t_heard, when it arrived ($t_title_sent), not when it was heard"
echo PASS
