#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer (clang, AddressSanitizer and UBSan, the library instrumented
# for coverage) and runs each for the given seconds (default 30) on a scratch copy of its seed corpus.
# Prints every target's final coverage and any crash with the input that reproduces it; exits 1 if one
# crashed. FUZZ_JOBS targets run at once (default 6); BUILD_DIR names the build (default build-fuzz);
# FUZZ_RUNS=n stops each target after n inputs, the seconds then being its cap; FUZZ_TARGETS=regex runs only
# the targets whose names match.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${FUZZ_JOBS:-6}
build=${BUILD_DIR:-build-fuzz}
runs=${FUZZ_RUNS:--1}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [seconds]" >&2; exit 2; }
[[ $runs =~ ^(-1|[1-9][0-9]*)$ ]] || { echo "FUZZ_RUNS must be a positive number" >&2; exit 2; }

./scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target fuzzers

# Everything a run writes (the grown corpus, crash inputs, the log) stays in the build directory.
run=$(cd "$build" && pwd)/fuzz-run
rm -rf "$run"
targets=()
for src in test/fuzz/fuzz-*.cc; do
        name=$(basename "$src" .cc)
        [[ $name =~ ${FUZZ_TARGETS:-.} ]] || continue
        targets+=("$name")
        mkdir -p "$run/$name/corpus" "$run/$name/crashes"
        cp -r "test/fuzz/corpus/${name#fuzz-}/." "$run/$name/corpus/"
done

fuzz_one() {
        local name=$1 dir=$run/$1
        # -timeout turns an input that hangs into a finding rather than a stalled run.
        "$build/test/fuzz/$name" -max_total_time="$seconds" -runs="$runs" -timeout=30 -print_final_stats=1 \
                -artifact_prefix="$dir/crashes/" "$dir/corpus" >"$dir/log" 2>&1 || true
}
export -f fuzz_one
export build run seconds runs
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one {}'

failed=0
for name in "${targets[@]}"; do
        dir=$run/$name
        stats=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$dir/log" | tail -n 1 || true)
        execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$dir/log" | grep -oE '[0-9]+$' || true)
        printf '%-28s %s%s\n' "$name" "${stats:-no coverage reported}" "${execs:+ execs: $execs}"
        [[ -n $stats ]] || { failed=1; echo "  see $dir/log"; }
        for crash in "$dir"/crashes/*; do
                [[ -e $crash ]] || continue
                failed=1
                echo "  FOUND: $(grep -m1 -E 'ERROR:|runtime error:' "$dir/log" || echo "see $dir/log")"
                echo "  reproduce: $build/test/fuzz/$name $crash"
        done
done
echo "logs, corpora and crash inputs: $run"
exit "$failed"
