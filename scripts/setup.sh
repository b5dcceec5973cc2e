#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and
# benchmark. Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build g++ clang libclang-rt-14-dev llvm clang-format-14 pkg-config git ccache lld
  # libraries
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libyaml-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libsodium-dev libbrotli-dev libpng-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # test oracles
  libxxhash-dev xxhash python3 python3-hl7 prometheus curl util-linux procps iproute2
  minisign webkit2gtk-driver xvfb xauth dbus-x11 chromium fonts-dejavu-core fonts-noto-color-emoji imagemagick xclip
  # the release procedure of docs/releasing.md (its manifest)
  jq
  # systemd-analyze, which checks the service unit of docs/running.md
  systemd
  # benchmark peers
  liblmdb-dev libsqlite3-dev sqlite3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The web UI builds with Node.js; machines of this kind come with Node 20.
# Where none is installed, Debian's own takes its place.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

# The web UI's packages, exactly as the lock file names them. Skipped when
# node_modules is already newer than the lock file.
ui_dir="$(cd "$(dirname "$0")/.." && pwd)/ui"
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: npm not found, the web UI's packages are not installed"
elif [ -f "$ui_dir/package-lock.json" ] && ! [ "$ui_dir/node_modules/.package-lock.json" -nt "$ui_dir/package-lock.json" ]; then
  (cd "$ui_dir" && npm ci --no-audit --no-fund)
fi
