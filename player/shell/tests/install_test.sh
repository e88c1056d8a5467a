#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, then the installed copy as its
# users meet it: exactly the files it should hold, a launcher that
# desktop-file-validate accepts and whose program and icon are installed,
# programs that load the installed library after the whole prefix has been
# moved elsewhere, and favourites found by the installed player, run as an
# ordinary user, in each of the places it looks.
#   install_test.sh BUILD-DIR X11-CLOSE-TOOL
set -uo pipefail
build=$1
IP_CLOSE_TOOL=$2
# shellcheck source=installed_player.sh
source "$(dirname "$0")/installed_player.sh"

IP_DIR=$(mktemp -d)
trap 'ip_stop; rm -rf "$IP_DIR"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$IP_DIR/prefix
cmake --install "$build" --prefix "$prefix" >"$IP_DIR/install.log" 2>&1 ||
    { cat "$IP_DIR/install.log" >&2; fail "cmake --install failed"; }

expected="./bin/quenda
./bin/quenda-render
./lib/quenda/libCopyMemoryQuenda.so
./share/applications/quenda.desktop
./share/doc/quenda/changelog.gz
./share/doc/quenda/copyright
./share/icons/hicolor/scalable/apps/quenda.svg
./share/metainfo/invalid.quenda.quenda.metainfo.xml
./share/quenda/My radio - Favorites.pls"
files=$(cd "$prefix" && find . -type f -o -type l | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "the install holds
$files
instead of
$expected"

# The launcher: valid, and naming a program and an icon that the install has.
launcher=$prefix/share/applications/quenda.desktop
desktop-file-validate "$launcher" || fail "desktop-file-validate refuses the launcher"
exec_line=$(sed -n 's/^Exec=//p' "$launcher")
[ -x "$prefix/bin/${exec_line%% *}" ] || fail "the launcher starts '$exec_line', which the install does not have"
icon=$(sed -n 's/^Icon=//p' "$launcher")
[ "$(file --brief --mime-type "$prefix/share/icons/hicolor/scalable/apps/$icon.svg")" = image/svg+xml ] ||
    fail "the launcher's icon '$icon' is not an installed SVG"

# Everything is found relative to the programs, so a moved prefix works too.
mv "$prefix" "$IP_DIR/moved"
prefix=$IP_DIR/moved
library=$(readlink -f "$prefix/lib/quenda/libCopyMemoryQuenda.so")
for program in quenda quenda-render; do
    resolved=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/$program" | awk '$1 == "libCopyMemoryQuenda.so" { print $3 }')
    [ "$(readlink -f "$resolved")" = "$library" ] ||
        fail "the installed $program loads '$resolved', not the installed library"
done
version=$(env -u LD_LIBRARY_PATH "$prefix/bin/quenda-render" --version 2>&1) || fail "quenda-render --version: $version"
[[ $version == "quenda-render "[0-9]* ]] || fail "quenda-render --version says: $version"

# The installed player's favourites, as an ordinary user who cannot write to
# the prefix (root owns it when the tests run as root). Each row sets up the
# places, then tells what start-up must say: F (read a favourites file) or M
# (the message that none opens).
ip_start || fail "Xvfb did not start"
shipped="$prefix/share/quenda/My radio - Favorites.pls"
cp "$shipped" "$IP_DIR/shipped.pls"
home=$IP_DIR/home
xdg=$IP_DIR/xdg
# shellcheck disable=SC2034  # own and service: named by the rows' set-ups below
own="My radio - Favorites.pls" service="stations.example - Favorites.pls"
reset_places() {
    rm -rf "$home" "$xdg"
    mkdir -p "$home/.config/quenda" "$xdg/quenda"
    cp "$IP_DIR/shipped.pls" "$shipped"
}
put() { # file, [mode]
    cp "$IP_DIR/shipped.pls" "$1"
    chmod "${2:-644}" "$1"
}
# shellcheck disable=SC2016,SC2088  # names and set-ups as written, evaluated per row
cases=(
    # row                                   expected  setup
    "the shipped copy alone|F|:"
    "nothing anywhere|M|rm \"\$shipped\""
    "~/.config/quenda only|F|rm \"\$shipped\"; put \"\$home/.config/quenda/\$own\""
    "\$XDG_CONFIG_HOME/quenda only|F|rm \"\$shipped\"; put \"\$xdg/quenda/\$service\"; export_xdg=1"
    "\$XDG_CONFIG_HOME set, file in ~/.config|M|rm \"\$shipped\"; put \"\$home/.config/quenda/\$own\"; export_xdg=1"
    "unreadable in ~/.config/quenda|M|rm \"\$shipped\"; put \"\$home/.config/quenda/\$own\" 000"
    "unreadable in config, shipped copy|F|put \"\$home/.config/quenda/\$service\" 000"
    "unreadable shipped copy|M|chmod 000 \"\$shipped\""
)
for row in "${cases[@]}"; do
    IFS='|' read -r name want setup <<<"$row"
    reset_places
    export_xdg=
    eval "$setup"
    settings=(HOME="$home")
    [ -n "$export_xdg" ] && settings+=(XDG_CONFIG_HOME="$xdg")
    said=$(ip_first_message "$prefix/bin/quenda" "${settings[@]}") || fail "$name: the player said nothing"
    case $want in
    F) [ "$said" = "$IP_FOUND" ] || fail "$name: expected the favourites to be read, but: $said" ;;
    M) [ "$said" = "$IP_MISSING" ] || fail "$name: expected no favourites, but: $said" ;;
    esac
    echo "ok: $name"
done
echo PASS
