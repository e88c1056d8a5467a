#!/usr/bin/env bash
# The WASAPI output under Wine, through Wine's ALSA driver, against ALSA
# devices this script defines in a configuration of its own (ALSA_CONFIG_PATH;
# its default PCM is Wine's default endpoint):
#   probe  the start-up probe on each kind of device, as a table: the format
#          or the player's error code, and the reason
#   play   a known signal through the output into capture files: 32-bit float
#          into a PulseAudio null sink at its real pace (bit for bit), and
#          16-bit into a device that takes nothing else (against a plain
#          reference conversion)
#   wine_wasapi_test.sh probe|play wasapi_check.exe
set -euo pipefail
mode=$1 check=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
wine_run=$root/scripts/lib/wine-run
# The prefix and the quiet settings every Wine run of the project shares.
# shellcheck source=../../../../scripts/lib/wine-env.sh
. "$root/scripts/lib/wine-env.sh"
for tool in pulseaudio pacat python3; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

LR_DIR=$(mktemp -d /tmp/quenda-wine-wasapi-XXXXXX)
# shellcheck source=../../../../scripts/lib/local-radio.sh
. "$root/scripts/lib/local-radio.sh"
copied_prefix=""
cleanup() {
  if [ -n "$copied_prefix" ]; then WINEPREFIX=$copied_prefix wineserver -k 2>/dev/null || true; fi
  lr_stop 2>/dev/null || true
  rm -rf "$LR_DIR"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

sink="type pulse server \"unix:$LR_DIR/pulse.socket\""
dead="type pulse server \"unix:$LR_DIR/nobody-here\""
# A device fixed at 48 kHz: a plug that may not resample, in front of an AC-3
# encoder that runs at 48 kHz only.
fixed48k="type plug slave { pcm { type a52 slavepcm \"null\" rate 48000 channels 2 } rate \"unchanged\" }"
# A device that takes 16-bit samples only: ALSA's upmix plugin.
only16="type upmix slave.pcm \"null\" channels 4"

# Wine prints "ALSA lib ..." lines for every device it tries at start; only the
# program's own lines count.
probe_with() { # conf [env...]
  local conf=$1
  shift
  env ALSA_CONFIG_PATH="$conf" "$@" "$wine_run" "$check" probe </dev/null 2>"$LR_DIR/probe.err" | tr -d '\r'
}

declare -a rows=()
failures=0
expect() { # name expected-format expected-error probe-line
  local name=$1 format=$2 error=$3 line=$4 got_format got_error reason verdict=ok
  got_format=$(sed -n 's/^format=\(-\{0,1\}[0-9]*\) .*/\1/p' <<<"$line")
  got_error=$(sed -n 's/.* error=\([0-9]*\) .*/\1/p' <<<"$line")
  reason=$(sed -n 's/.* reason=\(.*\)/\1/p' <<<"$line")
  if [ "$got_format" != "$format" ] || [ "$got_error" != "$error" ]; then
    verdict="FAILED (expected format $format, error $error)"
    failures=$((failures + 1))
  fi
  rows+=("$(printf '%-46s | %6s | %5s | %s | %s' "$name" "$got_format" "$got_error" "$verdict" "${reason:--}")")
}

probe_table() {
  # shellcheck disable=SC2119  # no PulseAudio options needed here
  lr_start_pulse
  local conf=$LR_DIR/asound.conf

  lr_write_default_alsa_conf "$conf" quenda_out_1 \
    "pcm.quenda_out_1 { type file slave.pcm { $sink } file \"$LR_DIR/probe.raw\" format \"raw\" }"
  expect "paced float device (null sink)" 0 0 "$(probe_with "$conf")"

  lr_write_default_alsa_conf "$conf" quenda_out_1 "pcm.quenda_out_1 { $only16 }"
  expect "16-bit-only device" 2 0 "$(probe_with "$conf")"

  lr_write_default_alsa_conf "$conf" quenda_out_1 "pcm.quenda_out_1 { $fixed48k }"
  expect "device fixed at 48 kHz" -1 6 "$(probe_with "$conf")"

  # Wine lists only the devices it can open, and falls back from an
  # unopenable default to any other: with none that opens there is no
  # endpoint at all. A machine with sound cards of its own has them listed
  # too, so the row needs a machine without.
  lr_write_default_alsa_conf "$conf" quenda_out_1 "pcm.quenda_out_1 { $dead }" "pcm.quenda_out_2 { $dead }"
  if compgen -G "/dev/snd/pcmC*p" >/dev/null; then
    rows+=("$(printf '%-46s | %6s | %5s | %s' "device that cannot be opened, no other" "" "" \
      "skipped: this machine's own cards are endpoints")")
  else
    expect "device that cannot be opened, no other" -1 23 "$(probe_with "$conf")"
  fi

  # Without Wine's device enumerator there is no WASAPI at all.
  lr_write_default_alsa_conf "$conf" quenda_out_1 "pcm.quenda_out_1 { $sink }"
  expect "no audio system (mmdevapi disabled)" -1 5000 \
    "$(probe_with "$conf" WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mmdevapi=")"

  # The device's sound server goes away between two probes of one process:
  # Wine still lists the endpoint, and its driver cannot open it.
  lr_write_default_alsa_conf "$conf" quenda_out_1 \
    "pcm.quenda_out_1 { type pulse server \"unix:$LR_DIR/second/pulse.socket\" }"
  local first_dir=$LR_DIR
  LR_DIR=$first_dir/second
  mkdir -p "$LR_DIR"
  # shellcheck disable=SC2119  # no PulseAudio options needed here
  lr_start_pulse
  local second_pid=${LR_PIDS[-1]}
  LR_DIR=$first_dir
  mkfifo "$LR_DIR/again"
  ALSA_CONFIG_PATH=$conf "$wine_run" "$check" probe <"$LR_DIR/again" >"$LR_DIR/again.out" 2>"$LR_DIR/again.err" &
  local prober=$!
  exec 7>"$LR_DIR/again"
  lr_wait_for 30 grep -q '^format=' "$LR_DIR/again.out" || fail "no first probe: $(cat "$LR_DIR/again.err")"
  expect "device whose sound server is up" 0 0 "$(sed -n 1p "$LR_DIR/again.out" | tr -d '\r')"
  kill "$second_pid"
  wait "$second_pid" 2>/dev/null || true
  echo again >&7
  exec 7>&-
  wait "$prober" || true
  expect "the same once its sound server is gone" -1 3 "$(sed -n 2p "$LR_DIR/again.out" | tr -d '\r')"

  # Wine's PulseAudio driver, in a copy of the prefix made for it, refuses
  # exclusive mode as a device whose settings forbid it does.
  copied_prefix=$LR_DIR/prefix
  cp -a "$WINEPREFIX" "$copied_prefix"
  WINEPREFIX=$copied_prefix wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null 2>&1
  lr_write_default_alsa_conf "$conf" quenda_out_1 "pcm.quenda_out_1 { $sink }"
  expect "exclusive mode not allowed (PulseAudio driver)" -1 3 \
    "$(probe_with "$conf" QUENDA_WINEPREFIX="$copied_prefix" PULSE_SERVER="unix:$LR_DIR/pulse.socket")"
  WINEPREFIX=$copied_prefix wineserver -k 2>/dev/null || true
  copied_prefix=""

  printf '%-46s | %6s | %5s | %s | %s\n' "default endpoint" "format" "error" "verdict" "reason"
  printf '%s\n' "${rows[@]}"
  [ "$failures" -eq 0 ] || fail "$failures probe rows differ"
}

# Compares a capture with the known signal (wasapi_check.cpp makes the same
# frames: left a 1 kHz sawtooth, right xorshift noise; no frame of it is
# silent, in float or in 16 bits). Every frame of the player's must arrive bit
# for bit and in order, none skipped. Silent frames may come between them:
# Wine writes a period of silence when the stream stops, and silence into a
# device its starved timer let run dry (a loaded machine; real time is not the
# test's to assert). Prints the player's frames captured, the frames that
# differ, and the silent frames with the number of runs they came in.
# 16-bit captures are compared with the signal converted by a plain
# reference: the nearest step of 1/32768 (ties to even), clipped.
compare() { # capture float|int16
  python3 - "$@" <<'PY'
import array, sys
capture, kind = open(sys.argv[1], 'rb').read(), sys.argv[2]
size = 8 if kind == 'float' else 4
frames = len(capture) // size
values, state = [], 0x9E3779B9
for n in range(frames):
    state ^= (state << 13) & 0xFFFFFFFF
    state ^= state >> 17
    state ^= (state << 5) & 0xFFFFFFFF
    values.append((n * 1000 % 88200) / 44100.0 - 1.0)
    values.append((state - (1 << 32) if state & 0x80000000 else state) / 2147483648.0)
floats = array.array('f', values)
if kind == 'float':
    want = floats.tobytes()
else:
    want = array.array('h', (max(-32768, min(32767, round(x * 32768.0))) for x in floats)).tobytes()
silent, runs, bad, played = 0, 0, 0, 0
if capture[:len(want)] == want:
    played = frames
else:
    zero = bytes(size)
    for i in range(frames):
        got = capture[size * i:size * (i + 1)]
        if got == want[size * played:size * (played + 1)]:
            played += 1
        elif got == zero:
            runs += i == 0 or capture[size * (i - 1):size * i] != zero
            silent += 1
        else:
            bad += 1
            played += 1
print(played, bad, silent, runs)
PY
}

play_signal() { # conf seconds name
  ALSA_CONFIG_PATH=$1 "$wine_run" "$check" play "$2" 2>"$LR_DIR/$3.err" | tr -d '\r' >"$LR_DIR/$3.out" ||
    fail "$3: $(cat "$LR_DIR/$3.out" "$LR_DIR/$3.err")"
  sed "s/^/$3: /" "$LR_DIR/$3.out"
}

play_through() {
  # shellcheck disable=SC2119  # no PulseAudio options needed here
  lr_start_pulse
  lr_keep_sink_busy
  local conf=$LR_DIR/asound.conf seconds=20 frames bad silent runs handed
  lr_write_default_alsa_conf "$conf" quenda_out_1 \
    "pcm.quenda_out_1 { type file slave.pcm { $sink } file \"$LR_DIR/float.raw\" format \"raw\" }"
  play_signal "$conf" "$seconds" float
  grep -q 'format=0 mode=polled buffer=' "$LR_DIR/float.out" || fail "not opened as 32-bit float"
  read -r frames bad silent runs < <(compare "$LR_DIR/float.raw" float)
  handed=$(sed -n 's/^handed-out=\([0-9]*\) .*/\1/p' "$LR_DIR/float.out")
  echo "float: captured $frames frames of $handed handed out, $bad differ; $silent silent frames in $runs runs"
  [ "$bad" -eq 0 ] || fail "the float capture differs from the signal in $bad frames"
  [ "$frames" -le "$handed" ] || fail "more frames captured than handed out"
  # Wine's driver paces the device by its own timer, which runs late on a
  # loaded machine; a stalled or unfed stream captures far less than this.
  [ "$frames" -ge $((seconds * 88200 / 2)) ] || fail "only $frames frames captured in $seconds s"

  lr_write_default_alsa_conf "$conf" quenda_out_1 \
    "pcm.quenda_out_1 { type file slave.pcm { $only16 } file \"$LR_DIR/int16.raw\" format \"raw\" }"
  play_signal "$conf" 2 int16
  grep -q 'format=2 mode=polled buffer=' "$LR_DIR/int16.out" || fail "not opened as 16-bit integer"
  read -r frames bad silent runs < <(compare "$LR_DIR/int16.raw" int16)
  handed=$(sed -n 's/^handed-out=\([0-9]*\) .*/\1/p' "$LR_DIR/int16.out")
  echo "int16: captured $frames frames of $handed handed out, $bad differ from the reference conversion;" \
    "$silent silent frames in $runs runs"
  [ "$bad" -eq 0 ] || fail "the 16-bit capture differs from the reference conversion in $bad frames"
  [ "$frames" -le "$handed" ] || fail "more frames captured than handed out"
  # This device takes frames as fast as Wine hands them on.
  [ "$frames" -ge $((2 * 88200 / 2)) ] || fail "only $frames frames captured in 2 s"
}

case "$mode" in
  probe) probe_table ;;
  play) play_through ;;
  *) fail "usage: $0 probe|play wasapi_check.exe" ;;
esac
echo "PASS"
