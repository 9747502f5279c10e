#!/usr/bin/env bash
# Sets up the machine, checks the formatting, then builds and tests three ways, each in a build
# directory of its own:
#   build-ci       g++ with AddressSanitizer and UBSan: every test, the VM tests (label "vm") included, but not
#                  scripts/demo.sh's boot (label "demo");
#   build-release  g++ -O2 as shipped: every test but the VM ones, among them the manager's soak (10,000 start
#                  and stop cycles, test-manager-soak-pid1), which starts first; each benchmark runs once in its
#                  short mode (label "bench");
#   build-clang    clang++ with the Makefiles generator (the others use Ninja): every test but the VM ones; once
#                  built, it is installed below a DESTDIR, where test/install/check-install.sh checks the layout and
#                  builds and runs a program against the installed tree with pkg-config and with find_package(vexmora);
#   build-arm64    on another architecture, g++ for 64-bit Arm as shipped: the libraries and programs, and of the
#                  tests only what the arm64 road boots (label "vm-arm64"), which boots beside the Release and
#                  clang builds' tests.
# The builds after the first compile (and the clang build is installed and checked) at the lowest priority while the
# sanitizer build's tests run, which they leave the processors to; the tests of each build run one build after
# another.
# Every stage runs, whatever became of the others (the tests of a build that failed to build are not run, and count
# as failed); the end shows the end of what each test that failed printed, then each stage's result and time, then
# the names of the tests that failed, and the script fails if any stage did.
# JOBS sets the parallelism of builds and tests (default: every processor).
set -uo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
jobs=${JOBS:-$(nproc)}
arm64=$([[ $(dpkg --print-architecture) == arm64 ]] || echo yes)
# Each stage's result, a line each: "passed", "failed" or "not-run", the seconds and the name, separated by tabs;
# the stages in the background write theirs here too.
results=$(mktemp)
background=() road=
cleanup() {
        for p in "${background[@]}"; do
                kill -- -"$p" 2>/dev/null || true
        done
        rm -f "$results"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# stage NAME COMMAND...: runs the command as a stage and notes its result and time; returns its status.
stage() {
        local name=$1 t=$SECONDS status=0
        shift
        echo "=== $name"
        "$@" || status=$?
        local result=passed
        ((status == 0)) || result=failed
        printf '%s\t%d\t%s\n' "$result" $((SECONDS - t)) "$name" >>"$results"
        ((status == 0)) || echo "=== $name: failed (status $status)"
        return "$status"
}
# skip NAME WHY: notes a stage that could not run.
skip() {
        echo "=== $1: not run, $2"
        printf 'not-run\t0\t%s (%s)\n' "$1" "$2" >>"$results"
}
# passed NAME: whether the stage NAME ran and passed.
passed() {
        cut -f1,3 "$results" | grep -qxF "passed"$'\t'"$1"
}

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
# build DIR CMAKE-ARGS...: configures, compiles and lists the cases.
build() {
        local dir=$1
        shift
        configure "$dir" "$@" && compile "$dir" && list_cases "$dir"
}
# run_tests DIR CTEST-ARGS...
run_tests() {
        local dir=$1
        shift
        (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}
# failures DIR: the tests of DIR's last run that failed, each with the end of what it printed, so that the end of
# the log names them whatever the log keeps of its middle.
failures() {
        local dir=$1 name
        local list=$dir/Testing/Temporary/LastTestsFailed.log log=$dir/Testing/Temporary/LastTest.log
        [[ -s $list ]] || return 0
        echo "=== $dir: what the tests that failed printed last"
        while IFS=: read -r _ name; do
                echo "--- $name"
                awk -v t="$name" '
                        /^[0-9]+\/[0-9]+ Test: / { n = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", n); found = n == t; next }
                        found && /^Output:$/ { getline; out = 1; next }
                        out && /^<end of output>$/ { exit }
                        out { print }
                ' "$log" | tail -n 40
        done < <(head -n 8 "$list")
}
# failed_names DIR: the names alone, last, where even a short tail of the log holds them.
failed_names() {
        local list=$1/Testing/Temporary/LastTestsFailed.log
        [[ -s $list ]] || return 0
        echo "=== $1: the tests that failed ($(wc -l <"$list"))"
        cut -d: -f2- "$list"
}
install_check() {
        rm -rf build-clang/destdir build-clang/install-check
        DESTDIR=$PWD/build-clang/destdir cmake --install build-clang --prefix /usr >/dev/null &&
                test/install/check-install.sh build-clang/destdir build-clang/install-check
}
# The rest of the test tree is for this machine's builds: only the road's targets are built.
build_arm64() {
        configure build-arm64 -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=ON \
                -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake &&
                compile build-arm64 src/all test-vm-road-bus bootstub-test-loader
}
# The builds after the first, at the lowest priority beside the sanitizer build's tests.
other_builds() {
        stage "build-release: build" build build-release -DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON
        CC=clang CXX=clang++ GENERATOR='Unix Makefiles' stage "build-clang: build" build build-clang \
                -DCMAKE_BUILD_TYPE=Debug
        if passed "build-clang: build"; then
                stage "build-clang: installed below a DESTDIR, and a program built against it" install_check
        else
                skip "build-clang: installed below a DESTDIR, and a program built against it" "its build failed"
        fi
        [[ -z $arm64 ]] || stage "build-arm64: build" build_arm64
}

stage "set-up" ./scripts/setup.sh
stage "format" bash -c "git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -P $jobs -n 32 clang-format --dry-run --Werror"
stage "code checks" ./scripts/check-code.sh
stage "build-ci: build" build build-ci -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON

builds_log=$(mktemp)
export jobs arm64 results
export -f stage skip passed configure compile list_cases build install_check build_arm64 other_builds
setsid nice -n 19 bash -c other_builds >"$builds_log" 2>&1 &
builds=$!
background+=("$builds")

if passed "build-ci: build"; then
        stage "build-ci: tests" run_tests build-ci -LE demo
else
        skip "build-ci: tests" "its build failed"
fi

echo "=== build-release, build-clang, build-arm64: waiting for their builds"
wait "$builds"
cat "$builds_log"
rm -f "$builds_log"
# The arm64 road, one emulated guest, boots beside the Release and clang builds' tests.
if [[ -n $arm64 ]]; then
        road_log=build-arm64/road.log road_start=$SECONDS road=
        if passed "build-arm64: build"; then
                setsid sh -c "cd build-arm64 && exec ctest --output-on-failure -R '^test-vm-road-arm64\$'" \
                        >"$road_log" 2>&1 &
                road=$!
                background+=("$road")
        else
                skip "build-arm64: the arm64 road" "its build failed"
        fi
fi
for b in build-release build-clang; do
        if passed "$b: build"; then
                stage "$b: tests" run_tests "$b" -LE vm
        else
                skip "$b: tests" "its build failed"
        fi
done
if [[ -n $arm64 && -n $road ]]; then
        echo "=== build-arm64: waiting for the arm64 road"
        road_status=0
        wait "$road" || road_status=$?
        cat "$road_log"
        result=passed
        ((road_status == 0)) || result=failed
        printf '%s\t%d\t%s\n' "$result" $((SECONDS - road_start)) \
                "build-arm64: the arm64 road, beside the tests above" >>"$results"
fi

# Whose tests failed: what they printed comes before the stages' table, their names after it.
tested=()
for b in build-ci build-release build-clang; do
        cut -f1,3 "$results" | grep -qxF "failed"$'\t'"$b: tests" && tested+=("$b")
done
for b in "${tested[@]}"; do failures "$b"; done

echo "=== stages"
failed=0
while IFS=$'\t' read -r result seconds name; do
        printf '%-8s %5d s  %s\n' "$result" "$seconds" "$name"
        [[ $result == passed ]] || failed=$((failed + 1))
done <"$results"
printf '%5d s in all\n' $((SECONDS - start))
if ((failed)); then
        for b in "${tested[@]}"; do failed_names "$b"; done
        echo "=== $failed stage(s) did not pass"
        exit 1
fi
echo "=== every stage passed"
