# shellcheck shell=bash
# shellcheck disable=SC2154  # wine_run, probe, main, artifacts: set by the test that sources this
# Sourced: the Windows player's windows read with window_probe.exe and
# driven with xdotool, for the tests that run the real program on a Wine
# desktop (wine-desktop.sh), with lr_wait_for from local-radio.sh. The test
# sets `wine_run` (scripts/lib/wine-run), `probe` (window_probe.exe), `main`
# (the picker's title), WD_DIR (the player writes to $WD_DIR/player.out),
# `artifacts` (where screenshots go), `player_pid`, and a `fail` that ends it.
probe() { "$wine_run" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
# What the player wrote, with Windows' CR LF line ends made LF.
player_output() { tr -d '\r' <"$WD_DIR/player.out"; }
# Whether the player wrote a line matching `pattern` (grep options first).
# Standard error passes a filter (wine-run) that may still hold the last
# lines for a moment after the player has ended.
wrote() { grep -q "$@" <<<"$(player_output)"; }
expect_written() { # [grep-option...] pattern
  lr_wait_for 5 wrote "$@"
}
window_is_there() { probe describe "$1" >/dev/null; }
window_gone() { ! window_is_there "$1"; }
# Whether the picker's tree has its first station selected.
station_selected() { [ "$(probe selected "$main" 8)" = 1 ]; }
# The first line of `probe describe`: the window itself (class, inside size,
# outer rectangle, styles).
describe_window() { # title
  probe describe "$1" | sed -n 1p
}
# Whether `probe describe` of the window has a line matching `pattern`
# (grep options first). The text is read whole before it is matched.
describes() { # title [grep-option...] pattern
  local text
  text=$(probe describe "$1") || return 1
  shift
  grep -q "$@" <<<"$text"
}
wait_window() { # title
  lr_wait_for 30 window_is_there "$1" || fail "no window titled '$1'"
}
# The picker once start-up is through: its tree holds `items` items.
tree_holds() { [ "$(probe count "$main" 8)" = "$1" ]; }
wait_picker() { # items
  wait_window "$main"
  lr_wait_for 30 tree_holds "$1" || fail "the tree holds $(probe count "$main" 8) items, not $1"
}
# Selects the first station: a click on the tree's first row.
select_first_station() {
  local tl tt
  read -r tl tt _ _ <<<"$(probe describe "$main" | awk '$2 == "SysTreeView32" { split($10, r, ","); print r[1], r[2], r[3], r[4] }')"
  [ -n "$tt" ] || fail "no tree"
  click_at $((tl + 60)) $((tt + 12))
  lr_wait_for 10 station_selected || fail "the click did not select the station"
}
# The centre of the child whose line in `probe describe` matches `pattern`.
centre_of() { # title pattern
  probe describe "$1" | awk -v p="$2" '$1 == "child" && $0 ~ p {
      split($10, r, ","); printf "%d %d\n", (r[1] + r[3]) / 2, (r[2] + r[4]) / 2; exit }'
}
click_at() { # x y
  xdotool mousemove "$1" "$2" click 1 || fail "cannot click at $1,$2"
}
click_child() { # title pattern
  local xy
  xy=$(centre_of "$1" "$2")
  [ -n "$xy" ] || fail "no control matching '$2' in '$1'"
  # shellcheck disable=SC2086
  click_at $xy
}
click_close_box() { # title
  local xy
  xy=$(probe closebox "$1") || fail "no close box on '$1'"
  # shellcheck disable=SC2086
  click_at $xy
}
shot() { # title file
  local id
  id=$(xdotool search --name "^$1\$" 2>/dev/null | sed -n 1p)
  [ -n "$id" ] || fail "X does not know a window titled '$1'"
  import -window "$id" "$artifacts/$2" || fail "no screenshot of '$1'"
}
# Waits for the player to end and checks that it ended with 0.
expect_exit_zero() { # seconds
  lr_wait_for "$1" lr_ended "$player_pid" || fail "the player still runs after $1 s"
  wait "$player_pid"
  local status=$?
  player_pid=
  [ "$status" -eq 0 ] || fail "the player ended with status $status"
}
