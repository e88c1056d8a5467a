#!/usr/bin/env bash
# The station input of the Windows build, under Wine, against real servers on
# this machine: quenda-render.exe records
#   - an MP3 station from a local Icecast (with ICY titles asked for),
#   - the same station through a PLS link served over HTTP,
#   - an MP3 file over HTTPS from a server whose certificate a test authority
#     signed, with that authority in the prefix's root store,
# and each recording must be stereo at twice the station's rate with the
# station's tone in it. A station that does not exist must fail with the
# reason, and an https address for the plain Icecast with the hint to use
# http://. (SChannel under Wine accepts any certificate, so refusals are tested
# on Linux only.)
#   windows_stations_test.sh quenda-render.exe import_root_ca.exe
set -euo pipefail
render=$1 import_ca=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
wine_run=$root/scripts/lib/wine-run
for tool in icecast2 ffmpeg openssl python3 curl; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

LR_DIR=$(mktemp -d /tmp/quenda-wine-stations-XXXXXX)
# shellcheck source=../../../scripts/lib/local-radio.sh
. "$root/scripts/lib/local-radio.sh"
cleanup() { lr_stop 2>/dev/null || true; kill "${extra_pids[@]}" 2>/dev/null || true; rm -rf "$LR_DIR"; }
extra_pids=()
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The channels, the rate and the tone of a WAV of 32-bit float stereo (the
# renderer's output format), as "channels rate tone" (tone 0: none clear).
measure() {
  python3 - "$1" <<'PY'
import struct, sys, math
data = open(sys.argv[1], 'rb').read()
pos, fmt, samples = 12, None, None
while pos + 8 <= len(data):
    cid, size = data[pos:pos+4], struct.unpack('<I', data[pos+4:pos+8])[0]
    body = data[pos+8:pos+8+size] if size != 0xFFFFFFFF else data[pos+8:]
    if cid == b'fmt ': fmt = struct.unpack('<HHIIHH', body[:16])
    if cid == b'data': samples = body; break
    pos += 8 + size + (size & 1)
channels, rate = fmt[1], fmt[2]
n = len(samples) // 4
x = struct.unpack('<%df' % n, samples[:n*4])
left = x[0::channels]
# The tone: of the candidate frequencies, the one with the most power
# (Goertzel) in two seconds from the middle of the part that is not silent
# (the file holds whole blocks, silence after the end), if it stands 20 dB
# above the others.
# Loud: a tenth of a second whose peak passes 1e-3 (one sample every tenth
# of a second would meet a tone of a whole number of cycles per tenth at the
# same phase each time, and could find it silent throughout).
tenth = rate // 10
loud = [i for i in range(0, len(left), tenth) if max(map(abs, left[i:i + tenth])) > 1e-3]
if not loud:
    print(channels, rate, 0); sys.exit()
middle = (loud[0] + loud[-1]) // 2
part = left[middle - rate: middle + rate]
def power(f):
    k = 2 * math.cos(2 * math.pi * f / rate)
    s1 = s2 = 0.0
    for x in part:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2
candidates = [220, 440, 880, 1000, 2000]
powers = sorted((power(f), f) for f in candidates)
best, runner = powers[-1], powers[-2]
print(channels, rate, best[1] if best[0] > 100 * runner[0] else 0)
PY
}

record() { # url output seconds
  "$wine_run" "$render" --duration "$3" "$1" "$2"
}

# An Icecast station: a 440 Hz tone at 44100 Hz, fed faster than real time.
lr_start_icecast
lr_feed_station /tone.mp3 "sine=frequency=440:sample_rate=44100" 4
station="http://127.0.0.1:$LR_PORT/tone.mp3"

# Files over HTTP: a PLS link to the station.
web=$LR_DIR/web
mkdir -p "$web"
printf '[playlist]\nNumberOfEntries=2\nFile1=http://127.0.0.1:1/nothing-here.mp3\nFile2=%s\nVersion=2\n' "$station" >"$web/link.pls"
http_port=$(lr_free_port)
(cd "$web" && exec python3 -m http.server --bind 127.0.0.1 "$http_port") >"$LR_DIR/http.log" 2>&1 &
extra_pids+=($!)
lr_wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$http_port" 2>/dev/null || fail "no HTTP server"

# HTTPS: a test authority, a certificate for 127.0.0.1 signed by it, and an
# MP3 file served by openssl's own web server.
tls=$LR_DIR/tls
mkdir -p "$tls"
(
  cd "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quenda Wine Test Root" \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext
  openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile ext \
    -out server.pem 2>/dev/null
  ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=40" -ac 2 \
    -c:a libmp3lame -b:a 192k tone1k.mp3
)
"$wine_run" "$import_ca" "$tls/ca.pem" || fail "the test authority could not be imported"
https_port=$(lr_free_port)
(cd "$tls" && exec openssl s_server -quiet -accept "$https_port" -cert server.pem -key server.key -WWW) \
  >"$LR_DIR/https.log" 2>&1 &
extra_pids+=($!)
lr_wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$https_port" 2>/dev/null || fail "no HTTPS server"

check() { # name wav rate tone
  local got
  got=$(measure "$2")
  echo "$1: channels rate tone = $got"
  [ "$got" = "2 $3 $4" ] || fail "$1: expected 2 channels at $3 Hz with a $4 Hz tone, got $got"
}

out=$LR_DIR/out
mkdir -p "$out"
record "$station" "$out/icecast.wav" 20 || fail "the Icecast station did not record"
check "Icecast MP3" "$out/icecast.wav" 88200 440
record "http://127.0.0.1:$http_port/link.pls" "$out/link.wav" 20 || fail "the PLS link did not record"
check "PLS link" "$out/link.wav" 88200 440
record "https://127.0.0.1:$https_port/tone1k.mp3" "$out/https.wav" 30 || fail "the HTTPS file did not record"
check "HTTPS file" "$out/https.wav" 96000 1000

# A station that is not there fails, saying so.
if "$wine_run" "$render" --duration 5 "http://127.0.0.1:$http_port/missing.mp3" "$out/missing.wav" 2>"$out/missing.err"; then
  fail "a missing station recorded"
fi
grep -q '404' "$out/missing.err" || fail "the missing station's reason is not given: $(cat "$out/missing.err")"
[ ! -e "$out/missing.wav" ] || fail "a failed recording left a file"
echo "missing station: $(head -n 1 "$out/missing.err")"

# An https address for the plain Icecast, which waits for a request that the
# TLS greeting never completes: after the connect limit, the reason suggests
# http://, whatever Windows' own TLS says when it is cut off.
if "$wine_run" "$render" --duration 5 "https://127.0.0.1:$LR_PORT/tone.mp3" "$out/tls.wav" 2>"$out/tls.err"; then
  fail "an https address for a plain server recorded"
fi
grep -q 'no HTTPS answer in time.*try the address with http://' "$out/tls.err" ||
  fail "the https address is not refused with the hint: $(cat "$out/tls.err")"
echo "https to a plain server: $(head -n 1 "$out/tls.err")"
echo "PASS"
