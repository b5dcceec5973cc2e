#!/usr/bin/env bash
# Sets up the machine, builds the broker and starts it with its per-user
# defaults. Arguments are passed on to `zendra`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENDRA_BENCH=OFF >/dev/null
# Only the program it runs: the tests and benchmarks are built by scripts/test.sh.
cmake --build build/release -j "$(nproc)" --target zendra-broker
if [ -x build/release/bin/zendra ]; then
  exec build/release/bin/zendra "$@"
fi
echo "zendra: the broker executable is not built yet; the libraries built." >&2
