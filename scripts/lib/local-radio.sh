# shellcheck shell=bash
# A radio station and a sound card of its own, on this machine alone: an
# Icecast server on loopback fed by ffmpeg, a PulseAudio null sink that plays in
# real time on a private socket, ALSA's configuration pointing the default
# card's names at that sink with a capture file in front, and a copy of the
# player with a favourites playlist naming the station.
# Sourced by bash scripts; every function works in the folder $LR_DIR, and
# lr_stop ends every server it started.

LR_PIDS=()
LR_ICECAST_MOUNTS=""  # extra <mount> settings, see lr_metadata_interval

lr_fail() {
    echo "local-radio: $*" >&2
    return 1
}

# A loopback TCP port that nobody uses, as the system chooses one for a
# socket bound to port 0. It is free when chosen; a server that must be given
# it may still find it taken by then (see lr_start_icecast).
lr_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' ||
        lr_fail "no free port"
}

# shellcheck source=private-display.sh
source "$(dirname "${BASH_SOURCE[0]}")/private-display.sh"

# A private X server in $LR_DIR (private-display.sh), ended by lr_stop.
lr_start_xvfb() {
    start_private_display "$LR_DIR" || return 1
    LR_PIDS+=("$PRIVATE_DISPLAY_PID")
}

# The player's own lines ("quenda: ...") other than its reports on how the
# output thread was scheduled, on the station's connection dropping and coming
# back, and on how long it played; none after a run that went well. Reads
# standard input whole.
lr_other_messages() {
    grep '^quenda:' |
        grep -v '^quenda: output thread: \|^quenda: played \|^quenda: the station dropped \|^quenda: reconnected at ' ||
        true
}

# Whether the process `pid` has ended (for lr_wait_for).
lr_ended() { # pid
    ! kill -0 "$1" 2>/dev/null
}

lr_wait_for() { # seconds, command...
    local tries=$(($1 * 10))
    shift
    for _ in $(seq 1 "$tries"); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# Icecast on a free loopback port; sets LR_PORT. The queue lets a listener fall
# many minutes behind (the player stops reading while it waits for the output),
# and a new listener gets only a small burst: its audio starts where the station
# is when it connects, so a station fed faster than real time fills the first
# block in a fixed time after PLAY, however long the set-up took.
lr_start_icecast() {
    mkdir -p "$LR_DIR/icecast/log"
    local owner=""
    # Icecast runs as root only when it may drop to another user.
    if [ "$(id -u)" -eq 0 ]; then
        owner="<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
        chmod a+x "$LR_DIR"
        chmod 0777 "$LR_DIR/icecast" "$LR_DIR/icecast/log"
    fi
    # The configuration template the C++ tests' IcecastServer fills in too.
    local template config name value
    template=$(<"$(dirname "${BASH_SOURCE[0]}")/icecast.xml.in") || return 1
    # Another program may take the chosen port before Icecast binds it; then
    # this Icecast ends and another port is tried.
    local attempt pid
    for attempt in 1 2 3 4 5; do
        LR_PORT=$(lr_free_port) || return 1
        config=$template
        for name in CLIENTS=10 SOURCES=4 QUEUE_SIZE=536870912 BURST_SIZE=65536 SOURCE_TIMEOUT=30 \
            PASSWORD=quenda-source PORT="$LR_PORT" FILESERVE=1 DIR="$LR_DIR/icecast" OWNER="$owner"; do
            value=${name#*=}
            config=${config//"@${name%%=*}@"/"$value"}
        done
        config=${config//"</icecast>"/"${LR_ICECAST_MOUNTS:-}</icecast>"}
        printf '%s\n' "$config" >"$LR_DIR/icecast/icecast.xml"
        icecast2 -c "$LR_DIR/icecast/icecast.xml" >"$LR_DIR/icecast/icecast.out" 2>&1 &
        pid=$!
        if lr_wait_for 10 lr_icecast_answers "$pid" "attempt-$attempt"; then
            LR_PIDS+=("$pid")
            return 0
        fi
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    lr_fail "Icecast did not start: $(cat "$LR_DIR/icecast/icecast.out")"
}

# Whether the Icecast `pid` runs and answers on $LR_PORT: a request for
# `path` reaches its own access log, not another server's that took the port.
lr_icecast_answers() { # pid path
    kill -0 "$1" 2>/dev/null || return 1
    curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$LR_PORT/$2" || return 1
    grep -qF "GET /$2 " "$LR_DIR/icecast/log/access.log" 2>/dev/null
}

# Mount settings for the next lr_start_icecast: a new listener of `mount` gets
# the stream's title every `bytes` bytes of audio instead of Icecast's default
# 16000 (most of a second at 192 kbit/s).
lr_metadata_interval() { # mount bytes
    LR_ICECAST_MOUNTS+="<mount type=\"normal\"><mount-name>$1</mount-name><mp3-metadata-interval>$2</mp3-metadata-interval></mount>"
}

# Feeds the mount point with MP3 made by ffmpeg from a lavfi source at 44100 Hz
# stereo (or at `rate`), `speed` times faster than real time.
lr_feed_station() { # mount lavfi-source speed [rate]
    ffmpeg -nostdin -loglevel error -readrate "$3" -f lavfi -i "$2" -ac 2 -ar "${4:-44100}" \
        -c:a libmp3lame -b:a 192k -content_type audio/mpeg -f mp3 \
        "icecast://source:quenda-source@127.0.0.1:$LR_PORT$1" >>"$LR_DIR/ffmpeg.log" 2>&1 &
    LR_PIDS+=($!)
    lr_wait_for 10 lr_on_air "$1" ||
        lr_fail "the station $1 is not on the air: $(cat "$LR_DIR/ffmpeg.log")"
}

# Whether a listener gets audio from the mount point within a second (an error
# page, such as the 404 of a mount not yet there, is no audio).
lr_on_air() { # mount
    rm -f "$LR_DIR/on-air"
    curl -sf --max-time 1 -o "$LR_DIR/on-air" "http://127.0.0.1:$LR_PORT$1"
    test -s "$LR_DIR/on-air"
}

# A PulseAudio server with a null sink on $LR_DIR/pulse.socket: a sound card
# that takes audio at its real pace and plays it nowhere. Arguments are further
# pulseaudio options (the soak run raises the log level).
lr_start_pulse() { # [pulseaudio-option...]
    mkdir -p "$LR_DIR/pulse-home"
    HOME="$LR_DIR/pulse-home" XDG_RUNTIME_DIR="$LR_DIR/pulse-home" \
        PULSE_RUNTIME_PATH="$LR_DIR/pulse-home/run" PULSE_STATE_PATH="$LR_DIR/pulse-home/state" \
        pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
        -L module-null-sink -L "module-native-protocol-unix auth-anonymous=1 socket=$LR_DIR/pulse.socket" "$@" \
        >"$LR_DIR/pulse.log" 2>&1 &
    LR_PIDS+=($!)
    lr_wait_for 10 test -S "$LR_DIR/pulse.socket" || lr_fail "PulseAudio did not start: $(cat "$LR_DIR/pulse.log")"
}

# A silent stream into the null sink of lr_start_pulse, so that the sink runs
# all the time and takes a player's stream at once instead of after a pause of
# up to 2 s.
lr_keep_sink_busy() {
    PULSE_SERVER="unix:$LR_DIR/pulse.socket" pacat -d null --format=float32le --rate=88200 --channels=2 \
        --raw --latency-msec=10 </dev/zero &
    LR_PIDS+=($!)
}

# An ALSA configuration in `file` whose default PCM is `device`, after the
# given definitions: under Wine's ALSA driver the default PCM is the default
# endpoint, and the PCMs the prefix lists (quenda_out_1, quenda_out_2) are
# further ones.
lr_write_default_alsa_conf() { # file device [definitions...]
    local file=$1 device=$2
    shift 2
    { echo "</usr/share/alsa/alsa.conf>"; printf '%s\n' "$@"; echo "pcm.!default $device"; } >"$file"
}

# A private session bus on $LR_DIR/bus.socket; exports DBUS_SESSION_BUS_ADDRESS
# so that everything started afterwards uses it.
lr_start_dbus() {
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$LR_DIR/bus.socket" \
        >"$LR_DIR/dbus.log" 2>&1 &
    LR_PIDS+=($!)
    lr_wait_for 10 test -S "$LR_DIR/bus.socket" || lr_fail "the session bus did not start: $(cat "$LR_DIR/dbus.log")"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$LR_DIR/bus.socket"
}

# ALSA's configuration in $LR_DIR/asound.conf: every card's hardware device
# ("hw:N", which the player probes) is the paced sink, and its plug form
# ("plughw:N", which the player plays through) writes every frame to `capture`
# (raw, in the format played) on the way to that sink. One definition serves
# every card: `capture` may hold @CARD@, which stands for the card's number, so
# that each card gets a file of its own; without it every card writes there.
# The bare names "hw" and "plughw" are ALSA's default card, as usual.
lr_write_alsa_conf() { # capture
    local capture=$1 file
    if [[ $capture == *@CARD@* ]]; then
        file="[ \"${capture%%@CARD@*}\" \$CARD \"${capture#*@CARD@}\" ]"
    else
        file="[ \"$capture\" ]"
    fi
    local args='@args [ CARD DEV ]
    @args.CARD { type string default { @func refer name defaults.pcm.card } }
    @args.DEV { type integer default 0 }'
    cat >"$LR_DIR/asound.conf" <<EOF
</usr/share/alsa/alsa.conf>
pcm.quenda_paced { type pulse server "unix:$LR_DIR/pulse.socket" }
pcm.!hw {
    $args
    type pulse server "unix:$LR_DIR/pulse.socket"
}
pcm.!plughw {
    $args
    type file slave.pcm "quenda_paced" format "raw"
    file { @func concat strings $file }
}
EOF
}

# ALSA's configuration in $LR_DIR/asound.conf: every card's hardware and plug
# names ("hw:N", "plughw:N", and the bare "hw" and "plughw") are the clocked
# test card, a sound card that behaves like hardware: its pointer runs with the
# clock and it underruns when that passes what was written, with no thread of
# its own in the player (player/output/alsa/tests/clocked_card.c, built as
# `plugin`). It appends every frame to `capture` and logs its starts, stops and
# underruns in $LR_DIR/card.log; with `buffer_max_bytes` its buffer holds at
# most that many bytes; further settings (its switches, its rates) follow.
# Both files are open to every user.
lr_write_clocked_alsa_conf() { # plugin capture [buffer_max_bytes] [setting...]
    local plugin=$1 capture=$2 limit=""
    [ -n "${3:-}" ] && limit="buffer_max_bytes $3"
    shift 2
    [ $# -gt 0 ] && shift
    : >"$capture"
    : >"$LR_DIR/card.log"
    chmod 666 "$capture" "$LR_DIR/card.log"
    local card="type clocked capture \"$capture\" log \"$LR_DIR/card.log\" $limit $*"
    local args='@args [ CARD DEV ] @args.CARD { type string default "0" } @args.DEV { type integer default 0 }'
    printf '%s\n' "</usr/share/alsa/alsa.conf>" "pcm_type.clocked { lib \"$plugin\" }" \
        "pcm.!hw { $args $card }" "pcm.!plughw { $args $card }" >"$LR_DIR/asound.conf"
    chmod 644 "$LR_DIR/asound.conf"
}

# Underruns the clocked card logged, and the frames it played summed over
# every run, as "UNDERRUNS FRAMES".
lr_clocked_card_counts() {
    awk '/ underrun: / { u++ } / stop: played / { f += $4 } END { printf "%d %d\n", u, f }' "$LR_DIR/card.log"
}

# A private system bus on $LR_DIR/system_bus_socket (a dbus-daemon with a
# configuration of its own that lets every user in), and on it a RealtimeKit
# stand-in that answers ("answer") or refuses ("refuse") real time, logging
# each call in $LR_DIR/realtime-kit.log; with "absent", the bus alone. Exports
# DBUS_SYSTEM_BUS_ADDRESS. The stand-in moves other users' threads, so it
# needs root.
lr_start_system_bus() { # answer|refuse|absent
    local tests
    tests="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../player/system/tests" && pwd)"
    chmod a+x "$LR_DIR"
    sed "s|@SOCKET@|$LR_DIR/system_bus_socket|" "$tests/private_system_bus.conf.in" >"$LR_DIR/system-bus.conf"
    dbus-daemon --nofork --nopidfile --config-file="$LR_DIR/system-bus.conf" >"$LR_DIR/system-bus.log" 2>&1 &
    LR_PIDS+=($!)
    lr_wait_for 10 test -S "$LR_DIR/system_bus_socket" ||
        lr_fail "the system bus did not start: $(cat "$LR_DIR/system-bus.log")"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$LR_DIR/system_bus_socket"
    [ "$1" = absent ] && return 0
    "$tests/realtime_kit_stand_in.py" "$1" "$LR_DIR/realtime-kit.log" >"$LR_DIR/realtime-kit.out" 2>&1 &
    LR_PIDS+=($!)
    lr_wait_for 20 grep -q ready "$LR_DIR/realtime-kit.out" ||
        lr_fail "the RealtimeKit stand-in did not start: $(cat "$LR_DIR/realtime-kit.out")"
}

# ALSA's configuration in `file`: a sound card that plays nowhere, whose
# format the probe can read so that no box stops start-up (ALSA's null device
# in 16-bit form behind every card's hardware and plug names).
lr_write_silent_alsa_conf() { # file
    cat >"$1" <<EOF
</usr/share/alsa/alsa.conf>
pcm.!hw {
    @args [ CARD DEV ] @args.CARD { type string default "0" } @args.DEV { type integer default 0 }
    type linear slave { pcm "null" format S16_LE }
}
pcm.!plughw {
    @args [ CARD DEV ] @args.CARD { type string default "0" } @args.DEV { type integer default 0 }
    type plug slave.pcm "null"
}
EOF
}

# A copy of the player in $LR_DIR/player whose favourites name one station.
lr_copy_player() { # bin-dir title url
    mkdir -p "$LR_DIR/player"
    cp "$1/quenda" "$1/libCopyMemoryQuenda.so" "$LR_DIR/player/" || return 1
    printf '[playlist]\nNumberOfEntries=1\nFile1=%s\nTitle1=%s\nLength1=-1\nVersion=2\n' "$3" "$2" \
        >"$LR_DIR/player/My radio - Favorites.pls"
}

# Ends every server started here (only those), newest first.
lr_stop() {
    local i
    for ((i = ${#LR_PIDS[@]} - 1; i >= 0; i--)); do
        kill "${LR_PIDS[i]}" 2>/dev/null
    done
    for pid in "${LR_PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    LR_PIDS=()
}
