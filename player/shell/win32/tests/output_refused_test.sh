#!/usr/bin/env bash
# The real Windows player under Wine on a desktop of the test's own, its
# default endpoint a converter that takes 88.2 kHz and no other rate (the
# clocked test card behind Wine's ALSA driver, with a capture file), and two
# local stations: one at 48 kHz, one at 44.1 kHz. PLAY on the 48 kHz station
# cannot open the device at 96 kHz: a box over the picker says why, the
# picker is back, and a PLAY of the 44.1 kHz station then plays into the
# card at 88.2 kHz; the close box ends the player with 0.
#   output_refused_test.sh QUENDA-EXE WINDOW-PROBE BIN-DIR ARTIFACTS CLOCKED-CARD-PLUGIN
set -euo pipefail
# shellcheck disable=SC2034  # probe is wine_window.sh's
player=$1 probe=$2 bin=$3 artifacts=$4 card_plugin=$5
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
wine_run=$root/scripts/lib/wine-run
for tool in Xvfb xdotool icecast2 ffmpeg import; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -f "$card_plugin" ] || { echo "SKIP: no clocked card for this machine ($card_plugin)"; exit 77; }
mkdir -p "$artifacts"

WD_DIR=$(mktemp -d /tmp/quenda-windows-refused-XXXXXX)
# shellcheck disable=SC2034  # local-radio.sh's folder
LR_DIR=$WD_DIR
# shellcheck source=../../../../scripts/lib/wine-desktop.sh
. "$root/scripts/lib/wine-desktop.sh"
# shellcheck source=../../../../scripts/lib/local-radio.sh
. "$root/scripts/lib/local-radio.sh"
# shellcheck source=wine_window.sh
. "$here/wine_window.sh"
player_pid=
cleanup() {
  if [ -n "$player_pid" ]; then kill -9 "$player_pid" 2>/dev/null || true; fi
  wd_stop || true
  lr_stop 2>/dev/null || true
  if [ -n "${QUENDA_TEST_KEEP:-}" ]; then echo "kept $WD_DIR" >&2; else rm -rf "$WD_DIR"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$WD_DIR/player.out" ] && { echo "--- what the player wrote" >&2; tr -d '\r' <"$WD_DIR/player.out" >&2; }
  [ -s "$WD_DIR/card.log" ] && { echo "--- card.log" >&2; tail -n 20 "$WD_DIR/card.log" >&2; }
  exit 1
}
main="Halvane Ostrel Vantle Quenda"
capture=$WD_DIR/capture.raw

lr_start_icecast || fail "no Icecast"
# Four times real time, so that the stations' first blocks fill in some 20 s.
lr_feed_station /s48k.mp3 "sine=frequency=440:sample_rate=48000" 4 48000 || fail "no 48 kHz station"
lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=44100" 4 || fail "no 44.1 kHz station"
: >"$capture"
: >"$WD_DIR/card.log"
lr_write_default_alsa_conf "$WD_DIR/asound.conf" quenda_out_1 \
  "pcm_type.clocked { lib \"$card_plugin\" }" \
  "pcm.quenda_out_1 { type clocked capture \"$capture\" log \"$WD_DIR/card.log\" rates [ 88200 ] }"

wd_start || fail "no Wine desktop"
# The program's DLLs (the memory library, FFmpeg) from the build.
export WINEPATH="Z:${bin//\//\\}"
mkdir -p "$WD_DIR/app"
cp "$player" "$WD_DIR/app/quenda.exe" || fail "cannot copy the player"
printf '[playlist]\nNumberOfEntries=2\nFile1=%s\nTitle1=Local 48k\nLength1=-1\nFile2=%s\nTitle2=Local tone\nLength2=-1\n' \
  "http://127.0.0.1:$LR_PORT/s48k.mp3" "http://127.0.0.1:$LR_PORT/tone.mp3" >"$WD_DIR/app/My radio - Favorites.pls"
ALSA_CONFIG_PATH=$WD_DIR/asound.conf "$wine_run" "$WD_DIR/app/quenda.exe" >"$WD_DIR/player.out" 2>&1 &
player_pid=$!

# The card takes 88.2 kHz in float: no box at start-up.
wait_picker 4
select_first_station
click_child "$main" ' text PLAY$'
box="box:$main"
wait_window "$box"
describes "$box" ' text Local 48k$' || fail "the box does not name the station: $(probe describe "$box")"
describes "$box" -F "text Opening the sound device at 96000 Hz failed: it does not play that rate" ||
  fail "the box does not say what failed: $(probe describe "$box")"
describes "$box" 'AUDCLNT_E_UNSUPPORTED_FORMAT' || fail "the details do not name the code: $(probe describe "$box")"
read -r _ _ size _ <<<"$(describe_window "window:$main")"
[ "$size" = 527x330 ] || fail "the picker is not back under the box: its inside is $size"
import -window root -crop 700x450+0+0 "$artifacts/windows-refused-rate.png" || fail "no screenshot"
click_child "$box" ' text OK$'
lr_wait_for 10 window_gone "$box" || fail "the box stays"
grep -q 'enabled 1' <<<"$(describe_window "window:$main")" || fail "the picker does not take input again"
expect_written '^quenda: cannot open the output device at 96000 Hz: ' || fail "no reason on standard error"
[ -s "$capture" ] && fail "the card got audio"

# The 44.1 kHz station, the second in the tree, plays at 88.2 kHz.
read -r tl tt _ _ <<<"$(probe describe "$main" | awk '$2 == "SysTreeView32" { split($10, r, ","); print r[1], r[2], r[3], r[4] }')"
click_at $((tl + 60)) $((tt + 12))
xdotool key Down
lr_wait_for 10 station_selected || fail "no station selected"
click_child "$main" ' text PLAY$'
strip="WASAPI FP32 : Local tone"
wait_window "$strip"
playing() { [ "$(stat -c %s "$capture" 2>/dev/null || echo 0)" -ge $((2 * 88200 * 8)) ]; }
lr_wait_for 60 playing || fail "the card got only $(stat -c %s "$capture") bytes"
grep -q ' hw_params: 88200 Hz' "$WD_DIR/card.log" || fail "the card was not opened at 88200 Hz"
click_close_box "$strip"
expect_exit_zero 20
expect_written '^quenda: played [0-9]*:[0-5][0-9]:[0-5][0-9], [0-9]* output underruns*, [0-9]* late hand-offs*, [0-9]* frames* dropped while the output device was gone' ||
  fail "no closing line with the time played"
echo PASS
