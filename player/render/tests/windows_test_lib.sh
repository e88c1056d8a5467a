# shellcheck shell=bash
# Sourced by the shell tests of quenda-render.exe: they run it under Wine
# from Linux, make its inputs and read its outputs with the Linux tools.
# Expects $wine_run (scripts/lib/wine-run) and $render (the .exe) to be set;
# works in the folder $dir, removed at exit.

dir=$(mktemp -d)
# shellcheck disable=SC2034  # read by the tests that source this
check=$(dirname "${BASH_SOURCE[0]}")/wav_check.py
cleanup_extra() { :; }
cleanup() {
    cleanup_extra
    rm -rf "$dir"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs the renderer under Wine in $dir with its standard error in $dir/stderr.txt;
# sets $status.
run_render() {
    status=0
    # shellcheck disable=SC2154  # wine_run, render: set by the test that sources this
    (cd "$dir" && "$wine_run" "$render" "$@" 2>"$dir/stderr.txt") || status=$?
}

# The last run's status and its one line on standard error.
expect_status() { # status
    [ "$status" -eq "$1" ] || fail "status $status, not $1: $(cat "$dir/stderr.txt")"
}

# wine-run passes standard error through a filter that may still be writing
# when the program has ended: a message gets a moment to arrive.
expect_message() { # text
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        grep -qF -- "$1" "$dir/stderr.txt" && break
        sleep 0.2
    done
    grep -qF -- "$1" "$dir/stderr.txt" || fail "no '$1' in: $(cat "$dir/stderr.txt")"
}

# No temporary file of the renderer left anywhere under $dir.
expect_no_temporary() {
    local left
    left=$(find "$dir" -name '.quenda-render-*')
    [ -z "$left" ] || fail "left behind: $left"
}

# A WAV of `seconds` of a stereo tone made with the ffmpeg tool: 440 Hz on the
# left, 1000 Hz on the right, 16-bit at 44100 Hz.
make_tone() { # path seconds
    ffmpeg -nostdin -loglevel error -y -f lavfi \
        -i "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*1000*t):s=44100:d=$2" -c:a pcm_s16le "$1" ||
        fail "ffmpeg could not make $1"
}
