# shellcheck shell=bash
# Sourced: a private X server (Xvfb) for the tests that open windows, on a
# display number it picks itself.

# Starts Xvfb with its display number in FOLDER/display and its log in
# FOLDER/xvfb.log; exports DISPLAY and sets PRIVATE_DISPLAY_PID. Returns 1
# when it does not start within 10 s.
#
# -noreset: by default the server resets itself whenever its last client
# leaves, and turns away whoever connects meanwhile. A test that looks for a
# window with xdotool while the program starts is such a last client, and the
# program then fails to open its window ("no Qt platform plugin could be
# initialized"), by chance.
start_private_display() { # folder
    Xvfb -noreset -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$1/display" 2>"$1/xvfb.log" &
    # shellcheck disable=SC2034  # read by the caller
    PRIVATE_DISPLAY_PID=$!
    for _ in $(seq 1 100); do
        [ -s "$1/display" ] && break
        sleep 0.1
    done
    [ -s "$1/display" ] || return 1
    DISPLAY=:$(cat "$1/display")
    export DISPLAY
}
