#!/usr/bin/env bash
# Makes the Wine prefix the Windows tests run in, once per test run: a fresh
# 64-bit prefix (wineboot -i, 5 to 9 s), kept quiet by wine-env.sh. Then
# starts a persistent wineserver and warms it up with one run, so that each
# test starts Wine in about 0.05 s instead of 2.5 s cold.
#   wine-prefix.sh create    a new prefix in place of any old one
#   wine-prefix.sh start     the server and the warm-up run
#   wine-prefix.sh stop      the server ends, and every Wine program with it
set -euo pipefail
# shellcheck source=wine-env.sh
. "$(dirname "$0")/wine-env.sh"

case "${1:-}" in
  create)
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    wineboot -i >/dev/null 2>&1
    # Sound through Wine's ALSA driver, the one with exclusive mode (its
    # PulseAudio driver refuses it). Each output test points ALSA_CONFIG_PATH
    # at a configuration of its own, whose default PCM is Wine's default
    # endpoint; the names listed here are further endpoints it may define.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers\winealsa.drv' /v ALSAOutputDevices /t REG_MULTI_SZ \
      /d 'quenda_out_1\0quenda_out_2' /f >/dev/null 2>&1
    wineserver -w
    ;;
  start)
    wineserver -p
    wine cmd /c exit 0 >/dev/null 2>&1
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *) echo "usage: $0 create|start|stop" >&2; exit 2 ;;
esac
