# shellcheck shell=bash
# Sourced: a desktop of a window test's own under Wine. A private X server
# (Xvfb, no window manager) and a private copy of the build's prefix with
# its own wineserver, so that window tests running side by side share
# neither a screen nor Wine's idea of which window is in front. Wine is told
# to draw the windows' frames itself (X11 Driver Managed = N): the close box
# is then one a test can click, and hiding or destroying a window does not
# wait about 2 s for a window manager that never answers.
#   WD_DIR=$(mktemp -d); . wine-desktop.sh; wd_start; ...; wd_stop
# wd_start exports WINEPREFIX and DISPLAY; wd_stop ends every Wine program of
# the copy and the X server. The build's prefix (wine-prefix.sh create) must
# exist. With QUENDA_WINE_DPI set, the desktop has that resolution (dots per
# inch) instead of 96.
# shellcheck source=wine-env.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
# shellcheck source=private-display.sh
. "$(dirname "${BASH_SOURCE[0]}")/private-display.sh"
wd_xvfb_pid=

wd_start() {
  [ -d "$WINEPREFIX" ] || { echo "wine-desktop: no prefix at $WINEPREFIX (wine-prefix.sh create)" >&2; return 1; }
  cp -a "$WINEPREFIX" "$WD_DIR/prefix"
  # wine-run reads the prefix from QUENDA_WINEPREFIX.
  export QUENDA_WINEPREFIX=$WD_DIR/prefix WINEPREFIX=$WD_DIR/prefix
  start_private_display "$WD_DIR" || { echo "wine-desktop: Xvfb did not start" >&2; return 1; }
  wd_xvfb_pid=$PRIVATE_DISPLAY_PID
  # Wine's own fonts (Tahoma, the system's UI font, and Marlett, which draws
  # the close box) where Windows keeps fonts: this Wine does not find them in
  # its data folder by itself.
  ln -sf /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  wineserver -p
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  if [ -n "${QUENDA_WINE_DPI:-}" ]; then
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$QUENDA_WINE_DPI" /f >/dev/null 2>&1
  fi
}

wd_stop() {
  wineserver -k 2>/dev/null || true
  [ -n "$wd_xvfb_pid" ] && kill "$wd_xvfb_pid" 2>/dev/null
  wd_xvfb_pid=
  return 0
}
