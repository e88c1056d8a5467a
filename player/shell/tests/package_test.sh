#!/usr/bin/env bash
# The Debian package as a user gets it: built from the build tree with CPack
# (scripts/lib/debian-package.sh), its checksum list matching it, checked by
# lintian (no error), its licence and AppStream metainfo in place (the metainfo
# valid to appstreamcli), installed into this system with dpkg (its dependencies, which dpkg-shlibdeps
# worked out, must all be satisfied by the distribution's packages), its
# programs run from /usr (the player as an ordinary user, on Xvfb, finding the
# shipped favourites), then purged, leaving none of its files behind. The
# package is purged whatever happens once dpkg has been asked to install it.
# Needs root: skipped (77) otherwise, and also when a quenda package is
# already installed here, which this test will not replace.
#   package_test.sh BUILD-DIR X11-CLOSE-TOOL
set -uo pipefail
build=$1
IP_CLOSE_TOOL=$2
root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=installed_player.sh
source "$(dirname "$0")/installed_player.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing a package with dpkg needs root"
    exit 77
fi
installed_status() { dpkg-query -W -f='${Status}' quenda 2>/dev/null || true; }
if [[ $(installed_status) == *' installed' ]]; then
    echo "SKIP: a quenda package is already installed on this system; it is left alone"
    exit 77
fi
# dpkg runs the maintainer scripts' ldconfig from the administrator's path.
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

IP_DIR=$(mktemp -d)
installed=
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# dpkg refuses to run while another installation holds its lock: wait for it.
dpkg_waiting() {
    for _ in $(seq 1 300); do
        dpkg "$@" >"$IP_DIR/dpkg.log" 2>&1 && return 0
        grep -qi 'lock' "$IP_DIR/dpkg.log" || break
        sleep 1
    done
    cat "$IP_DIR/dpkg.log" >&2
    return 1
}
cleanup() {
    ip_stop
    if [ -n "$installed" ]; then
        dpkg_waiting --purge quenda || echo "WARNING: could not purge the quenda package" >&2
    fi
    rm -rf "$IP_DIR"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

deb=$("$root/scripts/lib/debian-package.sh" "$build" "$IP_DIR/package") || fail "the package cannot be built"
(cd "$IP_DIR/package" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not match the package"

# Debian's own checker finds no error in it; its warnings and notes are
# printed for the reader. (Lintian ends with 1 on an error, 2 when it cannot
# check at all.)
lintian --tag-display-limit 0 "$deb" >"$IP_DIR/lintian.log" 2>&1
lintian_status=$?
cat "$IP_DIR/lintian.log"
if [ "$lintian_status" -ne 0 ] || grep -q '^E: ' "$IP_DIR/lintian.log"; then
    fail "lintian refuses the package (status $lintian_status)"
fi
contents=$(dpkg-deb -c "$deb") || fail "dpkg-deb cannot list the package"
for doc in copyright changelog.gz; do
    grep -q " ./usr/share/doc/quenda/$doc\$" <<<"$contents" || fail "the package has no /usr/share/doc/quenda/$doc"
done

# The licence: Debian's policy has the copyright file state it and point to
# the full text in /usr/share/common-licenses, which must be the project's own
# LICENSE, word for word.
dpkg-deb -x "$deb" "$IP_DIR/tree" || fail "dpkg-deb cannot unpack the package"
copyright=$IP_DIR/tree/usr/share/doc/quenda/copyright
grep -Pzq '\nFiles: \*\nCopyright: [^\n]*\nLicense: GPL-3\+\n' "$copyright" ||
    fail "the copyright file does not put the project's files under GPL-3+"
grep -q '/usr/share/common-licenses/GPL-3;' "$copyright" || fail "the copyright file does not point to the GPL's text"
cmp /usr/share/common-licenses/GPL-3 "$root/LICENSE" || fail "the text the copyright file points to is not the project's LICENSE"

# The software centres' metainfo: valid (no error, no warning; offline, as the
# screenshots' host is the project's), for the launcher the package installs.
metainfo=$(cd "$IP_DIR/tree" && echo usr/share/metainfo/*.metainfo.xml)
[ -f "$IP_DIR/tree/$metainfo" ] || fail "the package has no AppStream metainfo"
appstreamcli validate --no-net "$IP_DIR/tree/$metainfo" || fail "appstreamcli refuses $metainfo"
appstreamcli validate-tree --no-net "$IP_DIR/tree" || fail "appstreamcli refuses the package's tree"
launcher=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$IP_DIR/tree/$metainfo")
[ -f "$IP_DIR/tree/usr/share/applications/$launcher" ] || fail "$metainfo names the launcher '$launcher', which the package lacks"

# Every library the programs load is named by its Debian package.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for package in libc6 libstdc++6 libasound2 libavformat59 libavcodec59 libswresample4 libqt6widgets6; do
    grep -qxF "$package" <<<"$names" || fail "the package does not depend on $package: $depends"
done

installed=1
dpkg_waiting --install "$deb" || fail "dpkg cannot install the package"
[ "$(dpkg-query -W -f='${Status}' quenda)" = "install ok installed" ] || fail "the package is not fully installed"

for program in quenda quenda-render; do
    resolved=$(env -u LD_LIBRARY_PATH ldd "/usr/bin/$program" | awk '$1 == "libCopyMemoryQuenda.so" { print $3 }')
    [ "$resolved" = /usr/bin/../lib/quenda/libCopyMemoryQuenda.so ] ||
        fail "/usr/bin/$program loads '$resolved', not the packaged library"
done
version=$(env -u LD_LIBRARY_PATH /usr/bin/quenda-render --version 2>&1) || fail "quenda-render --version: $version"
[[ $version == "quenda-render "[0-9]* ]] || fail "quenda-render --version says: $version"
desktop-file-validate /usr/share/applications/quenda.desktop || fail "desktop-file-validate refuses the launcher"

ip_start || fail "Xvfb did not start"
mkdir -p "$IP_DIR/home"
said=$(ip_first_message /usr/bin/quenda HOME="$IP_DIR/home") || fail "the packaged player said nothing"
[ "$said" = "$IP_FOUND" ] || fail "the packaged player did not read the shipped favourites: $said"

files=$(dpkg-query -L quenda)
dpkg_waiting --purge quenda || fail "dpkg cannot purge the package"
installed=
[[ $(installed_status) == *' installed' ]] && fail "the package is still installed"
while IFS= read -r path; do
    [ -f "$path" ] && fail "the purge left $path behind"
done <<<"$files"
for folder in /usr/lib/quenda /usr/share/quenda; do
    [ -e "$folder" ] && fail "the purge left $folder behind"
done
echo PASS
