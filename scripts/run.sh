#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the desktop application
# `zendra-desktop` when a display is there (DISPLAY or WAYLAND_DISPLAY), the
# headless broker `zendra` otherwise, with its per-user defaults. Arguments
# are passed on to the program started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENDRA_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/release/bin/zendra-desktop ]; then
  exec build/release/bin/zendra-desktop "$@"
fi
if [ -x build/release/bin/zendra ]; then
  exec build/release/bin/zendra "$@"
fi
echo "zendra: the broker executable is not built yet; the libraries built." >&2
