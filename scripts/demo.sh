#!/usr/bin/env bash
# Sets up the machine, builds and runs the demonstrations of what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target vexmora-log-demo vexmora-ipc-demo vexmora-init vexmora-executor \
        test-vm-road-bus
"$build/src/programs/vexmora-log-demo"
"$build/src/programs/vexmora-ipc-demo"
# vexmora-init as PID 1 of a qemu guest, driven over the bus by a check that is itself one of its units: the units
# loaded, a service with a dynamic user started through the message bus and over the private socket, killed
# and restarted, the manager reloaded and re-executed with the service still running, each step on a line
# beginning "road:", then the power-off.
exec ctest --test-dir "$build" -R '^test-vm-road-demo$' --output-on-failure -V
