#!/usr/bin/env bash
# The Windows player as its user meets it, under Wine on a desktop of the
# test's own (wine-desktop.sh): the real program, its output a stand-in
# (test_player.cpp), driven with xdotool, read with window_probe.exe and seen
# in screenshots kept in ARTIFACTS.
#   windows_player_test.sh SCENARIO TEST-PLAYER WINDOW-PROBE BIN-DIR ARTIFACTS
# Scenarios:
#   picker        the picker with the shipped favourites, 527 x 330 inside at the
#                 top-left corner; the close box: the "ERROR" box over it with the
#                 closing message, the stop icon and the window as its owner;
#                 OK ends the process with 0
#   favorites     favourites beside the program first, then in %APPDATA%\quenda,
#                 then in the installed copy's favorites folder;
#                 none anywhere: the "ERROR" box over the empty picker
#   play          a local station titled in Latin-1: PLAY turns the window into
#                 the strip, 330 x 50 at the same place, titled "WASAPI FP32 :
#                 <station>"; the close box is dropped while the kernel is
#                 computed; the progress bar moves, the station's title is the
#                 tooltip; the close box then ends quietly with 0
#   power-on      a device that refuses 88,200 Hz: "Power on USB-DAC" with the
#                 reason behind its details, then the "ERROR" box; no window
#   refused-open  a device that cannot be opened at PLAY: the reason in a box
#                 over the picker, which is back afterwards as PLAY found it
#   failing       a station nobody answers for: PLAY tells why in a box over
#                 the picker, and the picker is back
set -uo pipefail
scenario=$1 test_player=$2 probe=$3 bin=$4 artifacts=$5
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
wine_run=$root/scripts/lib/wine-run
for tool in Xvfb xdotool import; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
mkdir -p "$artifacts"

WD_DIR=$(mktemp -d /tmp/quenda-windows-player-XXXXXX)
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
  lr_stop 2>/dev/null
  wd_stop
  if [ -n "${QUENDA_TEST_KEEP:-}" ]; then echo "kept $WD_DIR" >&2; else rm -rf "$WD_DIR"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$WD_DIR/player.out" ] && { echo "--- what the player wrote" >&2; cat "$WD_DIR/player.out" >&2; }
  exit 1
}

wd_start || fail "no Wine desktop"
# The program's DLLs (the memory library, FFmpeg) from the build, wherever
# the program's copy lies.
export WINEPATH="Z:${bin//\//\\}"
main="Halvane Ostrel Vantle Quenda"

# A copy of the program in a folder of its own, started with `behaviour`.
start_player() { # folder behaviour
  mkdir -p "$1"
  cp "$test_player" "$1/quenda.exe"
  "$wine_run" "$1/quenda.exe" "$2" >"$WD_DIR/player.out" 2>&1 &
  player_pid=$!
}
# `probe describe` of the box titled ERROR shows `text` (CR LF as \r\n).
expect_box_text() { # text
  describes ERROR -F "text $1" || fail "the ERROR box does not say: $1
$(probe describe ERROR)"
}
about='\r\n\r\nHalvane Ostrel Vantle Quenda\r\nLow pass filter 9801Hz slow accurated pi 31 digit.\r\nRequired stations.example - Favorites.pls or My radio - Favorites.pls\r\n'

case "$scenario" in
picker)
  mkdir -p "$WD_DIR/app"
  cp "$bin/My radio - Favorites.pls" "$WD_DIR/app/"
  start_player "$WD_DIR/app" fp32
  # The shipped favourites: six stations, each a title and its address.
  wait_picker 12
  read -r _ _ size _ <<<"$(describe_window "$main")"
  [ "$size" = 527x330 ] || fail "the picker's inside is $size, not 527x330"
  outer=$(describe_window "$main" | awk '{ print $7 }')
  { [ "${outer%%,*}" = 0 ] && [ "$(echo "$outer" | cut -d, -f2)" = 0 ]; } || fail "the window is at $outer, not at the top-left corner"
  grep -q "toolwindow 1 sizable 0 minimize 0 maximize 0" <<<"$(describe_window "$main")" ||
    fail "not a fixed tool window: $(describe_window "$main")"
  # X finds it by its title; with Wine drawing the frame, X's window is the
  # whole window, frame and title bar included.
  xdotool search --name "^$main\$" >/dev/null || fail "X does not know the window by its title"
  # The first station opened, to show its address, as in the Linux picture.
  read -r tl tt _ _ <<<"$(probe describe "$main" | awk '$2 == "SysTreeView32" { split($10, r, ","); print r[1], r[2], r[3], r[4] }')"
  xdotool mousemove $((tl + 30)) $((tt + 12)) click --repeat 2 1
  lr_wait_for 10 station_selected || fail "the double click did not select the station"
  sleep 0.5
  shot "$main" windows-picker.png

  click_close_box "$main"
  wait_window ERROR
  expect_box_text "This radio software output Max volume, Please use USB-DAC.$about"
  describes ERROR '^owner Halvane Ostrel Vantle Quenda$' || fail "the box is not owned by the window"
  describes ERROR '^owner enabled 0$' || fail "the window takes input under the box"
  describes ERROR '^child Static .* icon 1 ' || fail "the box has no icon"
  shot ERROR windows-closed-before-playing.png
  click_child ERROR ' text OK$'
  expect_exit_zero 20
  expect_written '^quenda: This radio software output Max volume, Please use USB-DAC\.$' ||
    fail "no closing message on standard error"
  ;;

favorites)
  # The program's own folder first ...
  roaming=("$WINEPREFIX"/drive_c/users/*/AppData/Roaming)
  appdata=${roaming[0]}
  [ -d "$appdata" ] || fail "no application data folder in the prefix"
  mkdir -p "$appdata/quenda"
  cp "$bin/My radio - Favorites.pls" "$appdata/quenda/"
  mkdir -p "$WD_DIR/app"
  printf '[playlist]\nNumberOfEntries=1\nFile1=http://127.0.0.1:9/x.mp3\nTitle1=Beside\nLength1=-1\n' \
    >"$WD_DIR/app/stations.example - Favorites.pls"
  start_player "$WD_DIR/app" fp32
  wait_picker 2
  click_close_box "$main"
  wait_window ERROR
  click_child ERROR ' text OK$'
  expect_exit_zero 20

  # ... then %APPDATA%\quenda ...
  rm "$WD_DIR/app/stations.example - Favorites.pls"
  start_player "$WD_DIR/app" fp32
  wait_picker 12
  click_close_box "$main"
  wait_window ERROR
  click_child ERROR ' text OK$'
  expect_exit_zero 20

  # ... then the installed copy in the favorites folder beside the program ...
  rm -r "$appdata/quenda"
  mkdir -p "$WD_DIR/app/favorites"
  cp "$bin/My radio - Favorites.pls" "$WD_DIR/app/favorites/"
  start_player "$WD_DIR/app" fp32
  wait_picker 12
  click_close_box "$main"
  wait_window ERROR
  click_child ERROR ' text OK$'
  expect_exit_zero 20

  # ... and none anywhere: the message over the empty picker.
  rm -r "$WD_DIR/app/favorites"
  start_player "$WD_DIR/app" fp32
  wait_window ERROR
  expect_box_text "I can't find favorites playlist.$about"
  window_is_there "$main" || fail "the picker is not on screen under the box"
  [ "$(probe count "$main" 8)" = 0 ] || fail "the tree is not empty"
  shot ERROR windows-no-favorites.png
  click_child ERROR ' text OK$'
  expect_exit_zero 20
  expect_written "^quenda: I can't find favorites playlist\.$" || fail "no message on standard error"
  ;;

play)
  { command -v icecast2 >/dev/null && command -v ffmpeg >/dev/null; } || { echo "SKIP: no icecast2 or ffmpeg"; exit 77; }
  lr_start_icecast || fail "no Icecast"
  # Four times real time: the first block takes some 20 s to read, long
  # enough to see the progress bar move while the kernel is computed.
  lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=44100" 4 || fail "no station"
  mkdir -p "$WD_DIR/app"
  # A title in Latin-1, as many stations still write them: the tree shows
  # the stray byte as U+FFFD, and the item so shown still finds its station.
  printf '[playlist]\nNumberOfEntries=1\nFile1=http://127.0.0.1:%s/tone.mp3\nTitle1=Caf\xe9 tone\nLength1=-1\n' "$LR_PORT" \
    >"$WD_DIR/app/My radio - Favorites.pls"
  start_player "$WD_DIR/app" fp32
  wait_picker 2
  before=$(describe_window "$main" | awk '{ print $7 }')
  select_first_station
  # The longest kernel (N = 16384), so that there is time to close the
  # window while it is computed.
  click_child "$main" ' text 2\.6$'
  click_child "$main" ' text PLAY$'
  strip="WASAPI FP32 : Caf"$'\xef\xbf\xbd'" tone"
  wait_window "$strip"
  # The close box while the kernel is computed: dropped, the strip stays
  # and playback begins.
  click_close_box "$strip"
  wrote '^test output: opened' && fail "the kernel was ready before the close box could be tried ($(date +%T.%N))"
  started=$(date +%s%N)
  read -r _ _ size _ <<<"$(describe_window "$strip")"
  [ "$size" = 330x50 ] || fail "the strip's inside is $size, not 330x50"
  after=$(describe_window "$strip" | awk '{ print $7 }')
  [ "${after%,*,*}" = "${before%,*,*}" ] || fail "the strip moved: $before before, $after after"
  describes "$strip" '^child msctls_statusbar32 id 4 visible 1' || fail "no status bar"
  describes "$strip" '^child msctls_progress32 ' || fail "no progress bar"
  for id in 8 16 32 64 128 256 512; do
    describes "$strip" "^child [^ ]* id $id " && fail "control $id is still there"
  done
  # The progress bar fills while the first block is read, from PLAY on: the
  # bar's own position rises (however long a busy machine makes the first
  # read take), and the strip draws it.
  shot "$strip" strip0.png
  progress_moved() {
    local pos
    read -r pos _ <<<"$(probe progress "$strip")"
    [ "${pos:-0}" -gt 0 ]
  }
  lr_wait_for 30 progress_moved || fail "the progress bar did not move: $(probe progress "$strip")"
  strip_redrawn() {
    local differ
    shot "$strip" windows-playback.png
    differ=$(compare -metric AE "$artifacts/strip0.png" "$artifacts/windows-playback.png" null: 2>&1)
    [ "${differ%% *}" != 0 ]
  }
  lr_wait_for 10 strip_redrawn || fail "the strip does not show the progress"
  rm -f "$artifacts/strip0.png"
  # Playback begins once the kernel is ready: the output is opened at twice
  # the station's rate.
  lr_wait_for 30 wrote '^test output: opened at 88200 Hz$' || fail "the output was not opened"
  echo "the output opened $((($(date +%s%N) - started) / 1000000)) ms after the close box was tried"
  window_is_there "$strip" || fail "the close box ended the player while the kernel was computed"
  # The title heard (the station's, until the stream names one) as the
  # strip's tooltip, wherever the pointer rests on it.
  read -r _ _ _ _ _ _ outer _ <<<"$(describe_window "$strip")"
  IFS=, read -r sl st sr sb <<<"$outer"
  xdotool mousemove $(((sl + sr) / 2)) $((sb - 8))
  sleep 1.5
  import -window root -crop $((sr - sl + 200))x$((sb - st + 60))+"$sl"+"$st" "$artifacts/windows-playback-tooltip.png" ||
    fail "no screenshot of the tooltip"
  click_close_box "$strip"
  expect_exit_zero 20
  sleep 1
  # The run's one line on how long it played and how often the device ran
  # dry, and no other message.
  expect_written -E '^quenda: played [0-9]+:[0-9]{2}:[0-9]{2}, [0-9]+ output underruns?, [0-9]+ late hand-offs?, [0-9]+ frames? dropped while the output device was gone' ||
    fail "no line on the time played"
  others=$(player_output | grep '^quenda:' | grep -v '^quenda: played ')
  [ -z "$others" ] || fail "a message after playback: $others"
  ;;

power-on)
  mkdir -p "$WD_DIR/app"
  cp "$bin/My radio - Favorites.pls" "$WD_DIR/app/"
  start_player "$WD_DIR/app" refuse-rate
  wait_window ERROR
  describes ERROR ' text Power on USB-DAC$' || fail "not the Power on USB-DAC box: $(probe describe ERROR)"
  describes ERROR ' icon 1 ' && fail "the Power on USB-DAC box has an icon"
  reason="IsFormatSupported: the device does not take 88200 Hz in exclusive mode (AUDCLNT_E_UNSUPPORTED_FORMAT)"
  # Whether the box's line holding the reason says `visible FLAG`.
  reason_visible() { # flag
    local line
    line=$(grep -F "text $reason" <<<"$(probe describe ERROR)") || return 1
    [[ $line == *" visible $1 "* ]]
  }
  reason_visible 0 || fail "the reason is not behind the details: $(probe describe ERROR)"
  click_child ERROR ' text See details$'
  lr_wait_for 5 reason_visible 1 || fail "the details do not show the reason: $(probe describe ERROR)"
  shot ERROR windows-power-on.png
  click_child ERROR ' text OK$'
  # Then the final box for code 6, before any window.
  lr_wait_for 20 eval 'describes ERROR -F "text The specified format"' || fail "no final box"
  expect_box_text "The specified format is Not supported by the device.$about"
  describes ERROR '^owner (none)$' || fail "the final box has an owner"
  window_is_there "$main" && fail "a window was opened"
  click_child ERROR ' text OK$'
  expect_exit_zero 20
  expect_written -F "quenda: the output probe failed: $reason" || fail "the reason is not on standard error"
  ;;

refused-open)
  { command -v icecast2 >/dev/null && command -v ffmpeg >/dev/null; } || { echo "SKIP: no icecast2 or ffmpeg"; exit 77; }
  lr_start_icecast || fail "no Icecast"
  lr_feed_station /tone.mp3 "sine=frequency=1000:sample_rate=44100" 8 || fail "no station"
  mkdir -p "$WD_DIR/app"
  printf '[playlist]\nNumberOfEntries=1\nFile1=http://127.0.0.1:%s/tone.mp3\nTitle1=Local tone\nLength1=-1\n' "$LR_PORT" \
    >"$WD_DIR/app/My radio - Favorites.pls"
  start_player "$WD_DIR/app" refuse-open
  wait_picker 2
  select_first_station
  click_child "$main" ' text 43\.1$'
  click_child "$main" ' text PLAY$'
  # The box over the picker, which is back under it: the station's title,
  # the sentence, and the output's own words behind the details.
  box="box:$main"
  wait_window "$box"
  describes "$box" ' text Local tone$' || fail "the box does not name the station: $(probe describe "$box")"
  describes "$box" -F "text Opening the sound device at 88200 Hz failed: it does not play that rate" ||
    fail "the box does not say what failed: $(probe describe "$box")"
  describes "$box" "^owner $main\$" || fail "the box is not owned by the picker"
  read -r _ _ size _ <<<"$(describe_window "window:$main")"
  [ "$size" = 527x330 ] || fail "the picker is not back under the box: its inside is $size"
  import -window root -crop 700x450+0+0 "$artifacts/windows-refused-output.png" || fail "no screenshot"
  click_child "$box" ' text OK$'
  lr_wait_for 10 window_gone "$box" || fail "the box stays"
  grep -q 'enabled 1' <<<"$(describe_window "window:$main")" || fail "the picker does not take input again"
  [ "$(probe count "$main" 8)" = 2 ] || fail "the tree holds $(probe count "$main" 8) items, not 2"
  [ "$(probe selected "$main" 8)" = 1 ] || fail "the station is no longer selected"
  expect_written '^test output: refused to open at 88200 Hz$' ||
    fail "the output was not asked for 88200 Hz (twice the station's 44100 Hz)"
  expect_written '^quenda: cannot open the output device at 88200 Hz: Initialize: refused$' ||
    fail "no reason on standard error"
  # PLAY again: refused again, the same way; then the close box ends as ever.
  click_child "$main" ' text PLAY$'
  wait_window "$box"
  click_child "$box" ' text OK$'
  lr_wait_for 10 window_gone "$box" || fail "the second box stays"
  [ "$(player_output | grep -c '^test output: refused to open')" = 2 ] || fail "the second PLAY did not try the output"
  click_close_box "$main"
  wait_window ERROR
  expect_box_text "This radio software output Max volume, Please use USB-DAC.$about"
  click_child ERROR ' text OK$'
  expect_exit_zero 20
  ;;

failing)
  port=$(lr_free_port) || fail "no free port"
  mkdir -p "$WD_DIR/app"
  printf '[playlist]\nNumberOfEntries=1\nFile1=http://listener:secret@127.0.0.1:%s/none.mp3\nTitle1=Nowhere\nLength1=-1\n' \
    "$port" >"$WD_DIR/app/My radio - Favorites.pls"
  start_player "$WD_DIR/app" fp32
  wait_picker 2
  select_first_station
  click_child "$main" ' text PLAY$'
  # The box over the picker: titled as the window, the station's title, a
  # sentence with the address (its password masked), owned by the window.
  box="box:$main"
  wait_window "$box"
  describes "$box" ' text Nowhere$' || fail "the box does not name the station: $(probe describe "$box")"
  describes "$box" -F "text Connecting to http://***@127.0.0.1:$port/none.mp3 failed" ||
    fail "the box does not say what failed: $(probe describe "$box")"
  describes "$box" secret && fail "the password is shown"
  describes "$box" "^owner $main\$" || fail "the box is not owned by the window"
  describes "$box" '^owner enabled 0$' || fail "the window takes input under the box"
  # Over the picker: the box's centre lies on the window.
  IFS=, read -r bl bt br bb <<<"$(describe_window "$box" | awk '{ print $7 }')"
  IFS=, read -r wl wt wr wb <<<"$(describe_window "window:$main" | awk '{ print $7 }')"
  cx=$(((bl + br) / 2)) cy=$(((bt + bb) / 2))
  { [ "$cx" -gt "$wl" ] && [ "$cx" -lt "$wr" ] && [ "$cy" -gt "$wt" ] && [ "$cy" -lt "$wb" ]; } ||
    fail "the box ($bl,$bt,$br,$bb) is not over the window ($wl,$wt,$wr,$wb)"
  import -window root -crop 700x450+0+0 "$artifacts/windows-failing-station.png" || fail "no screenshot"
  click_child "$box" ' text OK$'
  # Back at the picker, which takes input again and ends as ever.
  lr_wait_for 10 window_gone "$box" || fail "the box stays"
  grep -q 'enabled 1' <<<"$(describe_window "window:$main")" || fail "the picker is not back"
  click_close_box "$main"
  wait_window ERROR
  click_child ERROR ' text OK$'
  expect_exit_zero 20
  expect_written "^quenda: cannot open http://\\*\\*\\*@127\\.0\\.0\\.1:$port/none\\.mp3: " ||
    fail "no line on standard error"
  wrote secret && fail "the password is on standard error"
  ;;

*) echo "usage: $0 picker|favorites|play|power-on|refused-open|failing TEST-PLAYER WINDOW-PROBE BIN-DIR ARTIFACTS" >&2; exit 2 ;;
esac
echo PASS
