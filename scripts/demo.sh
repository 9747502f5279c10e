#!/usr/bin/env bash
# Sets up the machine, builds and runs the demonstrations of what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build=${BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target vexmora-log-demo vexmora-ipc-demo vexmora-init vexmora-executor \
        test-vm-init
"$build/src/programs/vexmora-log-demo"
"$build/src/programs/vexmora-ipc-demo"
# vexmora-init as PID 1 of a qemu guest: its kernel log through credential import, start-up (the default
# target and a service it wants, whose process runs in its own cgroup), a reload, a re-execution and the
# power-off.
exec ctest --test-dir "$build" -R '^test-vm-init$' --output-on-failure -V
