# shellcheck shell=bash
# Sourced: the environment every Wine run of the project shares. A prefix of
# the build's own (QUENDA_WINEPREFIX, or build-windows/wine-prefix), 64-bit,
# quiet: no Mono or Gecko installer prompts, no menu entries written into
# $HOME, no debug channels.
quenda_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${QUENDA_WINEPREFIX:-$quenda_root/build-windows/wine-prefix}
export WINEARCH=win64
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml,winemenubuilder.exe="}
export WINEDEBUG=${WINEDEBUG:--all}
# Wine's programs would otherwise open windows on whatever display is set;
# the tests that want a display set one themselves.
