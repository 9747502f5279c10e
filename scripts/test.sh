#!/usr/bin/env bash
# Sets up the machine, checks the formatting, then builds and tests three ways, each in a build
# directory of its own:
#   build-ci       g++ with AddressSanitizer and UBSan: every test, the VM tests (label "vm") included, but not
#                  scripts/demo.sh's boot (label "demo");
#   build-release  g++ -O2 as shipped: every test but the VM ones, and the guest's long run of start and stop
#                  cycles (label "cycles"), which starts first and runs in the background beside the other
#                  builds; each benchmark runs once in its short mode (label "bench");
#   build-clang    clang++ with the Makefiles generator (the others use Ninja): every test but the VM ones; then
#                  installed below a DESTDIR, where test/install/check-install.sh checks the layout and builds and
#                  runs a program against the installed tree with pkg-config and with find_package(vexmora);
#   build-arm64    on another architecture, g++ for 64-bit Arm as shipped: the libraries and programs, and of the
#                  tests only what the arm64 road boots (label "vm-arm64"), which runs here alone.
# JOBS sets the parallelism of builds and tests (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=${JOBS:-$(nproc)}

echo "=== format"
git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
echo "=== code checks"
./scripts/check-code.sh

# build DIR CTEST-ARGS... -- CMAKE-ARGS...: configures, builds and runs the tests of one way, with the CMake
# generator GENERATOR (default Ninja).
build() {
        local dir=$1 ctest_args=()
        shift
        while [[ $1 != -- ]]; do
                ctest_args+=("$1")
                shift
        done
        shift
        echo "=== $dir"
        cmake -S . -B "$dir" -G "${GENERATOR:-Ninja}" -DVX_WERROR=ON "$@"
        cmake --build "$dir" -j "$jobs"
        (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_args[@]}")
}

# The cycles' guest takes about 18 minutes under emulation: it is built and started before everything else.
release_args=(-DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON)
echo "=== build-release: the guest's start and stop cycles, in the background"
cmake -S . -B build-release -G Ninja -DVX_WERROR=ON "${release_args[@]}"
cmake --build build-release -j "$jobs" --target vexmora-init vexmora-executor test-vm-road-bus
cycles_log=build-release/cycles.log
# A session of its own, so that a failing stage ends the guest's run with it.
setsid sh -c 'cd build-release && exec ctest --output-on-failure -L cycles' >"$cycles_log" 2>&1 &
cycles=$!
trap 'kill -- -"$cycles" 2>/dev/null || true' EXIT

build build-ci -LE demo -- -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON
build build-release -LE vm -- "${release_args[@]}"
CC=clang CXX=clang++ GENERATOR="Unix Makefiles" build build-clang -LE vm -- -DCMAKE_BUILD_TYPE=Debug
echo "=== build-clang: installed below a DESTDIR, and a program built against it"
rm -rf build-clang/destdir build-clang/install-check
DESTDIR=$PWD/build-clang/destdir cmake --install build-clang --prefix /usr >/dev/null
test/install/check-install.sh build-clang/destdir build-clang/install-check
if [[ $(dpkg --print-architecture) != arm64 ]]; then
        # The rest of the test tree is for this machine's builds: only the road's targets are built.
        echo "=== build-arm64"
        cmake -S . -B build-arm64 -G Ninja -DVX_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=ON \
                -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
        cmake --build build-arm64 -j "$jobs" --target src/all test-vm-road-bus bootstub-test-loader
        (cd build-arm64 && ctest --output-on-failure -R '^test-vm-road-arm64$')
fi

echo "=== build-release: the guest's start and stop cycles"
status=0
wait "$cycles" || status=$?
trap - EXIT
cat "$cycles_log"
exit "$status"
