# shellcheck shell=bash
# Sourced by the install tests: runs an installed player on a private X server
# (Xvfb) as an ordinary user and tells whether it found its favourites.
# Needs IP_DIR (a scratch folder that the ordinary user can read) and
# IP_CLOSE_TOOL (x11_close); ip_stop ends what was started.

IP_XVFB_PID=
IP_PLAYER_PID=

# The ordinary user the player runs as: nobody when the tests run as root, so
# that a file without read permission is unreadable to it; else the caller.
# A command prefix rather than a function, so that a player started in the
# background is itself the process $! names.
IP_AS_USER=()
[ "$(id -u)" -eq 0 ] && IP_AS_USER=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)

# shellcheck source=../../../scripts/lib/local-radio.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/local-radio.sh"

# A private display, and a sound card whose format the probe can read so that
# no box stops start-up: ALSA's null device in 16-bit form behind the default
# names.
ip_start() {
    chmod 755 "$IP_DIR"
    start_private_display "$IP_DIR" || return 1
    IP_XVFB_PID=$PRIVATE_DISPLAY_PID
    lr_write_silent_alsa_conf "$IP_DIR/asound.conf"
    chmod 644 "$IP_DIR/asound.conf"
}

ip_stop() {
    [ -n "$IP_PLAYER_PID" ] && kill -9 "$IP_PLAYER_PID" 2>/dev/null && wait "$IP_PLAYER_PID" 2>/dev/null
    IP_PLAYER_PID=
    [ -n "$IP_XVFB_PID" ] && kill "$IP_XVFB_PID" 2>/dev/null && wait "$IP_XVFB_PID" 2>/dev/null
    IP_XVFB_PID=
}

# Starts PLAYER as the ordinary user with the given environment settings
# (NAME=VALUE ..., e.g. HOME and XDG_CONFIG_HOME), asks its window to close as
# soon as it shows, and prints the first line the player wrote on standard
# error that says how start-up went (the line naming the places looked in,
# which comes first when none opened, is passed over):
#   "quenda: I can't find favorites playlist."  no favourites file opened;
#   the closing message                        start-up read a favourites file
#                                              and the picker was closed.
# The close request is only served once start-up is over, so the order of the
# two is fixed. Returns 1 when the player says nothing within 60 s.
ip_no_player_window() {
    [ -z "$(xdotool search --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null)" ]
}

ip_outcome_line() { # errors-file
    grep '^quenda: ' "$1" | grep -v '^quenda: no favourites file could be opened; ' | sed -n 1p
}

ip_first_message() { # player NAME=VALUE...
    local player=$1
    shift
    local errors="$IP_DIR/player.err"
    : >"$errors"
    chmod 666 "$errors"
    "${IP_AS_USER[@]}" env -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME -u LD_LIBRARY_PATH \
        PULSE_SERVER="unix:$IP_DIR/no-sound-server" ALSA_CONFIG_PATH="$IP_DIR/asound.conf" QT_QPA_PLATFORM=xcb DISPLAY="$DISPLAY" "$@" \
        "$player" >/dev/null 2>"$errors" &
    IP_PLAYER_PID=$!
    local window='' closed='' line=''
    for _ in $(seq 1 600); do
        line=$(ip_outcome_line "$errors")
        [ -n "$line" ] && break
        if [ -z "$closed" ]; then
            window=$(xdotool search --onlyvisible --name '^Halvane Ostrel Vantle Quenda$' 2>/dev/null | sed -n 1p)
            [ -n "$window" ] && "$IP_CLOSE_TOOL" "$window" && closed=1
        fi
        kill -0 "$IP_PLAYER_PID" 2>/dev/null || { line=$(ip_outcome_line "$errors"); break; }
        sleep 0.1
    done
    # Both ends leave a box waiting for its user: nobody is there to press OK.
    # The player must be gone, windows and all, before the next one starts.
    kill -9 "$IP_PLAYER_PID" 2>/dev/null
    wait "$IP_PLAYER_PID" 2>/dev/null
    IP_PLAYER_PID=
    lr_wait_for 10 ip_no_player_window || { echo "a player window outlived its process" >&2; return 1; }
    [ -n "$line" ] || { cat "$errors" >&2; return 1; }
    printf '%s\n' "$line"
}

# shellcheck disable=SC2034  # read by the tests that source this
IP_MISSING="quenda: I can't find favorites playlist."
# shellcheck disable=SC2034  # read by the tests that source this
IP_FOUND="quenda: This radio software output Max volume, Please use USB-DAC."
