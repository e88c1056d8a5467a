#!/usr/bin/env bash
# Installs the Debian packages the project needs, from Debian's own packages
# only. Non-interactive and idempotent: packages already present are not
# touched, and apt is not called at all when nothing is missing.
#   scripts/install-deps.sh run    what building and running the player needs
#   scripts/install-deps.sh package  that, and what building the Debian package needs
#   scripts/install-deps.sh windows  what run installs, and what the Windows cross build needs
#   scripts/install-deps.sh measure  what building the player needs, and what
#                                    scripts/measure-chain.sh reads and draws with
#   scripts/install-deps.sh test   run, package and windows, and everything the tests start
set -euo pipefail

what=${1:-test}

run_packages=(
  # the build tools
  build-essential cmake ninja-build pkg-config
  # the stream decoder, and the certificates HTTPS stations are checked against
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ca-certificates
  # the exclusive output, and the sound server it asks which card is the desktop's
  libasound2-dev libpulse-dev
  # the output thread's request for real time to RealtimeKit on the system bus
  libdbus-1-dev
  # the window and the session bus
  qt6-base-dev qt6-base-dev-tools libgl-dev fonts-liberation2
)

# cpack's Debian generator reads the programs with file and finds their
# dependencies with dpkg-shlibdeps (dpkg-dev, which build-essential brings).
package_packages=(file dpkg-dev)

# The Windows build: the MinGW-w64 cross compiler (threads through winpthreads,
# for std::thread), the assembler FFmpeg's optimised routines need, and Wine
# to run the programs and their tests; NSIS and zip for the installer and the
# portable zip (scripts/package-windows.sh).
windows_packages=(g++-mingw-w64-x86-64-posix nasm wine wine64 fonts-wine nsis zip)

# The chain's measurements: Debian's NumPy for the spectra, Matplotlib for the pictures.
measure_packages=(python3-numpy python3-matplotlib)

test_packages=(
  # test frameworks, sanitizers and the tools the tests read binaries with
  git file binutils libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # real parts the tests run against: a radio server, a stream maker, a sound
  # server behind ALSA, a display server, a session bus and its clients, a
  # certificate authority
  icecast2 ffmpeg pulseaudio pulseaudio-utils libasound2-plugins alsa-utils xvfb xauth x11-utils xdotool libx11-dev imagemagick sox curl openssl
  dbus-daemon dbus-bin libglib2.0-bin pipewire-bin playerctl
  # the RealtimeKit stand-in on a private system bus
  python3-dbus python3-gi
  # the checkers the launcher, the software centres' metainfo, the Debian
  # package and the project's shell scripts are validated with
  desktop-file-utils appstream lintian shellcheck
  # the release's rebuild with the clock moved, and the account of any
  # difference between the two builds
  faketime diffoscope-minimal
  # unpacking the Windows zip in its test
  unzip
  # the soak run's reading of what was played
  python3
  # the arbitrary-precision reference the filters' sine, cosine and logarithm are checked against
  libmpfr-dev
)

case "$what" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  windows) packages=("${run_packages[@]}" "${windows_packages[@]}") ;;
  measure) packages=("${run_packages[@]}" "${measure_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${windows_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 run|package|windows|measure|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != 'install ok installed' ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package lock (an update running in the
# background): wait for it rather than fail.
apt=(apt-get -o DPkg::Lock::Timeout=600)
$sudo "${apt[@]}" update -qq
# icecast2 asks debconf questions on install; keep it from starting a system service.
$sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
