#!/usr/bin/env bash
# Makes the pictures of the desktop guide (docs/images/desktop-*.png) again,
# from the real window: builds zendra-desktop and zendra with the web UI
# embedded, runs the GUI case desktop_gui.docs_screenshots under Xvfb with the
# output folder docs/images, and replaces the old pictures only when every
# picture was taken.
#
#   scripts/docs_screenshots.sh                  in build/release (as scripts/run.sh)
#   BUILD_DIR=build/dev scripts/docs_screenshots.sh   another build folder
#   JOBS=3 scripts/docs_screenshots.sh           at most 3 compilers at once
#
# As root the case runs in network and mount namespaces of its own (the
# fixed ports 7500, 7700 and 7888 are its own, and the pictures show a home
# folder /home/clinic). Run as another user, close Zendra first: the ports
# must be free, and a running window of the same user would take the launch.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
jobs=${JOBS:-$(nproc)}

bash scripts/setup.sh
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENDRA_BENCH=OFF >/dev/null
fi
if ! grep -q '^ZENDRA_UI:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "docs_screenshots: $build is configured without the web UI (ZENDRA_UI=OFF); the pictures need it" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target zendra-desktop zendra-broker

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
PYTHONPATH=app/testing/gui PYTHONDONTWRITEBYTECODE=1 \
  xvfb-run -a -s "-screen 0 1920x1080x24" \
  python3 app/src/shell/docs_screenshots_gui_test.py "$build/bin/zendra-desktop" docs_screenshots "$out"
mkdir -p docs/images
rm -f docs/images/desktop-*.png
cp "$out"/desktop-*.png docs/images/
ls -l docs/images/desktop-*.png
