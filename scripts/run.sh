#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds Brivana and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Brivana needs a graphical session (DISPLAY is not set)." >&2
  exit 1
fi
# Chromium's sandbox cannot run as root; an ordinary user keeps it.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
exec build/src/brivana "$@"
