#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under wine, headless and quiet, in a prefix of its
# own that is created once (under a lock, since tests run in parallel).
set -e
wine=${TOLVEK_WINE:-/usr/lib/wine/wine64}
: "${WINEPREFIX:=${TOLVEK_WINEPREFIX:-${TMPDIR:-/tmp}/tolvek-wineprefix-$(id -u)}}"
export WINEPREFIX
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.tolvek-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "${wine%/*}/wineserver" -w 2>/dev/null || true
    touch "$WINEPREFIX/.tolvek-ready"
  fi
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
