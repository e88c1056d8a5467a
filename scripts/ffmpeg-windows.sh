#!/usr/bin/env bash
# FFmpeg for 64-bit Windows, cross-built here with MinGW-w64 from Debian's own
# FFmpeg source package, as the shared libraries the station decoder needs:
# avformat, avcodec, avutil and swresample, with TLS through Windows' own
# SChannel. The DLLs depend on nothing but Windows' own DLLs and each other.
#
#   scripts/ffmpeg-windows.sh                 build unless cached; print the prefix
#   scripts/ffmpeg-windows.sh --prefix-only   print the prefix, build nothing;
#                                             exit 0 when it is complete, 3 when not
#
# Standard output holds one line, the prefix (an absolute path); progress and
# errors go to standard error. For example:
#   cmake ... -DQUENDA_FFMPEG_WINDOWS="$(scripts/ffmpeg-windows.sh)"
# The prefix holds:
#   bin/avformat-59.dll avcodec-59.dll avutil-57.dll swresample-4.dll
#   lib/lib*.dll.a       import libraries (and MSVC's *.lib, *.def)
#   lib/pkgconfig/*.pc   relocatable: PKG_CONFIG_LIBDIR=<prefix>/lib/pkgconfig
#   include/             the headers
#   share/licenses/      the licence texts to ship with the DLLs: ffmpeg/ (LGPL
#                        2.1+) and mingw-w64/ (its runtime, linked in)
#   share/source/        the Debian source package the DLLs were built from
#   BUILDINFO            source version, toolchain and configure line
# It lives in ${QUENDA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quenda}/ffmpeg-windows/
# under <upstream version>-<debian revision>-<hash of configuration and
# toolchain>, so a second call with the same source and configuration only
# prints it. A build happens in a temporary folder (under $TMPDIR) and reaches
# the cache in one rename once it is complete; concurrent calls wait for each
# other. QUENDA_FFMPEG_JOBS sets make's job count (2 by default). Beside the
# prefixes, apt/ holds the derived deb-src entries and their lists.
#
# The source comes through apt-get source with deb-src entries derived from
# the machine's own apt sources (scripts/lib/debian-source.sh); the tools come
# from scripts/install-deps.sh windows.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/debian-source.sh
source "$root/scripts/lib/debian-source.sh"

mode=build
case "${1:-}" in
    "") ;;
    --prefix-only) mode=prefix ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "usage: $0 [--prefix-only]" >&2; exit 2 ;;
esac

say() { echo "ffmpeg-windows: $*" >&2; }
fail() { say "$*"; exit 1; }

host=x86_64-w64-mingw32
cc=$host-gcc-posix
for tool in "$cc" "$host-objdump" nasm apt-get dpkg-source dpkg-parsechangelog flock sha256sum; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh windows"
done

cache_root=${QUENDA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quenda}/ffmpeg-windows
mkdir -p "$cache_root"
cache_root=$(cd "$cache_root" && pwd)

# Only what stations and the renderer's local input need. Both MPEG audio and
# AAC decoders are registered in the same order as in Debian's own build, so
# that a stream picks the same decoder on both systems. mpegts and mov carry
# HLS segments (transport stream and fragmented MP4); crypto reads AES-128
# encrypted segments; httpproxy is the proxy the HTTP protocol may use.
# --disable-autodetect keeps configure from linking Media Foundation, D3D11,
# DXVA2 and the CUDA loaders. Threads are FFmpeg's own over Windows' threads.
# The DLLs are the same bytes wherever and whenever they are built: the
# configure line (which avutil carries) names a fixed prefix rather than this
# cache, the sources are compiled through configure's relative src link, and
# the DLLs' headers carry the time of the source's Debian changelog entry
# (SOURCE_DATE_EPOCH, which make install's strip writes; the linker writes
# none).
install_prefix=/opt/ffmpeg-windows
# shellcheck disable=SC2054  # the commas separate FFmpeg's own lists
configure_args=(
    --prefix="$install_prefix"
    --arch=x86_64 --target-os=mingw32 --enable-cross-compile
    --cross-prefix="$host-" --cc="$cc" --cxx="$host-g++-posix"
    --enable-shared --disable-static
    --disable-autodetect --disable-everything --disable-debug
    --disable-programs --disable-doc
    --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc
    --enable-network --enable-schannel --enable-w32threads
    --enable-protocol=file,http,https,tcp,tls,crypto,httpproxy
    --enable-demuxer=mp3,aac,ogg,flac,wav,hls,mpegts,mov
    --enable-parser=mpegaudio,aac,aac_latm,vorbis,opus,flac
    --enable-decoder=mp1,mp1float,mp2,mp2float,mp3,mp3float,aac,aac_latm,vorbis,opus,flac,'pcm_*'
    --disable-decoder=pcm_alaw_at,pcm_mulaw_at   # macOS AudioToolbox only
    # libgcc's helpers linked in, so that no libgcc DLL is needed; no link time.
    "--extra-ldflags=-static-libgcc -Wl,--no-insert-timestamp"
    # The posix compiler links libwinpthread into every program, and avutil's
    # monotonic clock and sleep come from it (clock_gettime, nanosleep): taken
    # from its static archive, so that no libwinpthread-1.dll is needed.
    --extra-libs=-l:libwinpthread.a
)
# Raised whenever what this script does to the build changes without the
# configure line changing.
recipe=3

# The source version: the newest the machine's Debian suites offer.
export DS_DIR="$cache_root/apt"
ds_prepare
version=$(ds_version ffmpeg)
plain_version=${version#*:}          # no epoch: the key ends up in paths
revision=${plain_version##*-}
configure_args+=(--extra-version="$revision")

# The toolchain's packages: a new compiler, runtime or assembler makes new DLLs.
toolchain=$(dpkg-query -W -f='${Package} ${Version}; ' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
    binutils-mingw-w64-x86-64 nasm 2>/dev/null || true)
toolchain+=$("$cc" --version | sed -n 1p)
hash=$( (printf '%s\n' "${configure_args[@]}" "$toolchain" "recipe $recipe") | sha256sum | cut -c1-12)
prefix="$cache_root/$plain_version-$hash"

if [ "$mode" = prefix ]; then
    echo "$prefix"
    [ -e "$prefix/BUILDINFO" ] || exit 3
    exit 0
fi

if [ -e "$prefix/BUILDINFO" ]; then
    echo "$prefix"
    exit 0
fi

# One build at a time per cache; whoever waited finds the prefix made.
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
    say "waiting for another build of FFmpeg for Windows"
    flock 9
fi
if [ -e "$prefix/BUILDINFO" ]; then
    echo "$prefix"
    exit 0
fi

# Left by a build that was killed: no build runs while we hold the lock.
rm -rf "$cache_root"/.partial.*
work=$(mktemp -d "${TMPDIR:-/tmp}/quenda-ffmpeg-windows.XXXXXX")
stage=$(mktemp -d "$cache_root/.partial.XXXXXX")
cleanup() { rm -rf "$work" "$stage"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

say "building FFmpeg $version for Windows into $prefix"
ds_fetch ffmpeg "$version" "$work/download"
# dpkg-source unpacks upstream's tarball and applies Debian's patches. apt
# has checked the files against the signed source lists already.
dpkg-source --no-check -x "$work"/download/ffmpeg_*.dsc "$work/src" >&2

SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH

mkdir -p "$work/build"
cd "$work/build"
say "configuring"
if ! "$work/src/configure" "${configure_args[@]}" >"$work/configure.log" 2>&1; then
    tail -n 30 "$work/configure.log" >&2
    tail -n 30 "$work/build/ffbuild/config.log" >&2 || true
    fail "configure failed"
fi
# The DLLs must stay under the LGPL: no GPL, version 3 or non-free part.
grep -q '^#define FFMPEG_LICENSE "LGPL version 2.1 or later"$' config.h ||
    fail "configure chose another licence: $(grep FFMPEG_LICENSE config.h)"

say "compiling with make -j${QUENDA_FFMPEG_JOBS:-2}"
if ! make -j"${QUENDA_FFMPEG_JOBS:-2}" >"$work/make.log" 2>&1; then
    tail -n 40 "$work/make.log" >&2
    fail "make failed"
fi
make install DESTDIR="$stage/root" >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log" >&2; fail "make install failed"; }
out="$stage/root$install_prefix"

# Every DLL imports nothing but Windows' own DLLs and its siblings.
shopt -s nullglob
dlls=("$out"/bin/*.dll)
[ ${#dlls[@]} -eq 4 ] || fail "expected 4 DLLs, got: ${dlls[*]##*/}"
own=" ${dlls[*]##*/} "
for dll in "${dlls[@]}"; do
    while read -r name; do
        case " ${own,,} " in *" ${name,,} "*) continue ;; esac
        case "${name,,}" in
            kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ws2_32.dll | secur32.dll | crypt32.dll | bcrypt.dll | ncrypt.dll | shell32.dll | ole32.dll | api-ms-win-*) ;;
            *) fail "${dll##*/} needs $name, which Windows does not have" ;;
        esac
    done < <("$host-objdump" -p "$dll" | awk '/DLL Name:/ { print $3 }')
done

# bin holds the DLLs alone: the MSVC-style import libraries go beside the
# MinGW ones, and the API examples are not needed.
mv "$out"/bin/*.lib "$out/lib/"
rm -rf "$out/share/ffmpeg"

# pkg-config files that work wherever the prefix is moved to.
for pc in "$out"/lib/pkgconfig/*.pc; do
    sed -i "s|^prefix=.*|prefix=\${pcfiledir}/../..|; s|$install_prefix|\${prefix}|g" "$pc"
done

licenses="$out/share/licenses/ffmpeg"
mkdir -p "$licenses" "$out/share/source"
cp "$work/src/LICENSE.md" "$work/src/COPYING.LGPLv2.1" "$work/src/CREDITS" "$licenses/"
cp "$work/src/debian/copyright" "$licenses/debian-copyright"
# The MinGW-w64 runtime's start-up code and winpthreads are linked into the
# DLLs: their notices (expat, BSD, ZPL, public domain) go with them.
runtime_package=$(dpkg -S "$(readlink -f "$("$cc" -print-file-name=libwinpthread.a)")" | cut -d: -f1)
mkdir -p "$out/share/licenses/mingw-w64"
cp "/usr/share/doc/$runtime_package/copyright" "$out/share/licenses/mingw-w64/copyright"
cp "$work"/download/ffmpeg_* "$out/share/source/"
{
    echo "source: Debian source package ffmpeg $version"
    echo "toolchain: $toolchain"
    echo "licence: $(sed -n 's/^#define FFMPEG_LICENSE "\(.*\)"$/\1/p' config.h)"
    echo "time: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH (Debian's changelog entry), in the environment of make"
    echo "configure: $(printf '%q ' "${configure_args[@]}")"
} >"$out/BUILDINFO"

mv -T "$out" "$prefix"
say "done: $(du -sh "$prefix/bin" | cut -f1) of DLLs"
echo "$prefix"
