#!/usr/bin/env bash
# Sets up the machine, checks the formatting, then builds and tests three ways, each in a build
# directory of its own:
#   build-ci       g++ with AddressSanitizer and UBSan: every test, the VM tests (label "vm") included, but not
#                  scripts/demo.sh's boot (label "demo");
#   build-release  g++ -O2 as shipped: every test but the VM ones, and the guest's long run of start and stop
#                  cycles (label "cycles"), which starts first and runs in the background beside the other
#                  stages, with CTest records of its own (in build-release/test/vm); each benchmark runs once in
#                  its short mode (label "bench");
#   build-clang    clang++ with the Makefiles generator (the others use Ninja): every test but the VM ones; once
#                  built, it is installed below a DESTDIR, where test/install/check-install.sh checks the layout and
#                  builds and runs a program against the installed tree with pkg-config and with find_package(vexmora);
#   build-arm64    on another architecture, g++ for 64-bit Arm as shipped: the libraries and programs, and of the
#                  tests only what the arm64 road boots (label "vm-arm64"), which boots beside the Release and
#                  clang builds' tests.
# The builds after the first compile (and the clang build is installed and checked) at the lowest priority while the
# sanitizer build's tests run, which they leave the processors to; the tests of each build run one build after
# another.
# JOBS sets the parallelism of builds and tests (default: every processor). Each stage says how long it took,
# and the end sums them up.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
times=()
# stage NAME: starts a stage, ending the one before and noting its time.
stage_name='' stage_start=$SECONDS
stage() {
        if [[ -n $stage_name ]]; then
                times+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
        fi
        stage_name=$1 stage_start=$SECONDS
        [[ -z $1 ]] || echo "=== $1"
}

stage "set-up"
./scripts/setup.sh
jobs=${JOBS:-$(nproc)}
arm64=$([[ $(dpkg --print-architecture) == arm64 ]] || echo yes)
release_args=(-DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON)

# configure DIR CMAKE-ARGS..., with the CMake generator GENERATOR (default Ninja); compile DIR [TARGET...]
configure() {
        local dir=$1
        shift
        cmake -S . -B "$dir" -G "${GENERATOR:-Ninja}" -DVX_WERROR=ON "$@"
}
compile() {
        local dir=$1
        shift
        if (($#)); then
                cmake --build "$dir" -j "$jobs" --target "$@"
        else
                cmake --build "$dir" -j "$jobs"
        fi
}
# list_cases DIR: lists the cases of every test program of DIR, as CTest would one program after another at its
# start, all at once (cmake/VxListCases.cmake).
list_cases() {
        find "$1" -name '*_include.cmake' -print0 |
                xargs -0 -r -P "$jobs" -I{} cmake -DVX_INCLUDE={} -P cmake/VxListCases.cmake
}
# run_tests DIR CTEST-ARGS...
run_tests() {
        local dir=$1
        shift
        (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

# A session of its own for a background job, so that a failing stage ends it with the run.
background=()
trap 'for p in "${background[@]}"; do kill -- -"$p" 2>/dev/null || true; done' EXIT

# The cycles' guest is the longest stage by far: what it boots is built and started before everything else.
stage "build-release: the guest's start and stop cycles, started in the background"
configure build-release "${release_args[@]}"
compile build-release vexmora-init vexmora-executor test-vm-road-bus
cycles_log=build-release/cycles.log
cycles_start=$SECONDS
# CTest run in the guest's own directory keeps its records there, apart from those of the Release build's other
# tests.
setsid sh -c 'cd build-release/test/vm && exec ctest --output-on-failure -L cycles' >"$cycles_log" 2>&1 &
cycles=$!
background+=("$cycles")

stage "format"
git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -P "$jobs" -n 32 clang-format --dry-run --Werror
stage "code checks"
./scripts/check-code.sh

stage "build-ci: build"
configure build-ci -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON
compile build-ci
list_cases build-ci

# The other builds, at the lowest priority beside the sanitizer build's tests.
builds_log=build-release/builds.log
export jobs
export -f configure compile list_cases
setsid nice -n 19 bash -c "set -euo pipefail
        echo '=== build-release: build'
        configure build-release ${release_args[*]}
        compile build-release
        list_cases build-release
        echo '=== build-clang: build'
        CC=clang CXX=clang++ GENERATOR='Unix Makefiles' configure build-clang -DCMAKE_BUILD_TYPE=Debug
        compile build-clang
        list_cases build-clang
        echo '=== build-clang: installed below a DESTDIR, and a program built against it'
        rm -rf build-clang/destdir build-clang/install-check
        DESTDIR=\$PWD/build-clang/destdir cmake --install build-clang --prefix /usr >/dev/null
        test/install/check-install.sh build-clang/destdir build-clang/install-check
        if [[ -n '$arm64' ]]; then
                # The rest of the test tree is for this machine's builds: only the road's targets are built.
                echo '=== build-arm64: build'
                configure build-arm64 -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=ON \
                        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
                compile build-arm64 src/all test-vm-road-bus bootstub-test-loader
        fi" >"$builds_log" 2>&1 &
builds=$!
background+=("$builds")

stage "build-ci: tests"
run_tests build-ci -LE demo

stage "build-release, build-clang, build-arm64: waiting for their builds"
if ! wait "$builds"; then
        cat "$builds_log"
        exit 1
fi
cat "$builds_log"
# The arm64 road, one emulated guest, boots beside the Release and clang builds' tests.
if [[ -n $arm64 ]]; then
        road_log=build-arm64/road.log road_start=$SECONDS
        setsid sh -c "cd build-arm64 && exec ctest --output-on-failure -R '^test-vm-road-arm64\$'" >"$road_log" 2>&1 &
        road=$!
        background+=("$road")
fi
stage "build-release: tests"
run_tests build-release -LE vm
stage "build-clang: tests"
run_tests build-clang -LE vm
if [[ -n $arm64 ]]; then
        stage "build-arm64: waiting for the arm64 road"
        road_status=0
        wait "$road" || road_status=$?
        cat "$road_log"
        times+=("$(printf '%5d s  %s' $((SECONDS - road_start)) "the arm64 road, beside the tests above")")
        ((road_status == 0)) || exit "$road_status"
fi

stage "build-release: waiting for the guest's start and stop cycles"
status=0
wait "$cycles" || status=$?
trap - EXIT
cat "$cycles_log"
stage ""
times+=("$(printf '%5d s  %s' $((SECONDS - cycles_start)) "the cycles' guest, beside the stages above")")
echo "=== times"
printf '%s\n' "${times[@]}"
printf '%5d s  in all\n' $((SECONDS - start))
exit "$status"
