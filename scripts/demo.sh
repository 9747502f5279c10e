#!/usr/bin/env bash
# Sets up the machine, builds and runs the demonstrations of what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target vexmora-log-demo vexmora-ipc-demo
"$build/src/programs/vexmora-log-demo"
exec "$build/src/programs/vexmora-ipc-demo"
