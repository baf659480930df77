#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in their own build directory and runs each for a bounded time.
# Usage: fuzz/run.sh [SECONDS_EACH=60] [TARGET...]
#        fuzz/run.sh --build-only [TARGET...]   (builds them and stops)
# A crash, a sanitizer report or a broken invariant stops that target, leaves the input in
# build-fz/artifacts/TARGET/ and makes the script fail after the other targets have run.
# The corpora grow in build-fz/corpus/TARGET/ and are reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
    shift
fi
seconds=60
if [ "$build_only" = 0 ]; then
    seconds=${1:-60}
    shift || true
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_listrows fuzz_foldernames fuzz_catalogue)
build=${PELIX_FUZZ_BUILD_DIR:-build-fz}

# No precompiled headers: the coverage instrumentation is for some targets only, and the one
# header would not fit them all. This also keeps one tree that compiles the layers below the window
# from their own includes alone.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DPELIX_BUILD_FUZZERS=ON -DPELIX_SANITIZE=address,undefined -DCMAKE_UNITY_BUILD=ON \
    -DPELIX_BUILD_GUI=OFF -DPELIX_BUILD_TESTS=OFF -DPELIX_BUILD_BENCH=OFF -DPELIX_PRECOMPILE_HEADERS=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" --target "${targets[@]}"
[ "$build_only" = 1 ] && exit 0

# Seeds for the list rows: the (title, count) pairs of the fixture listings.
seeds="$build/seeds"
mkdir -p "$seeds/listrows"
for tsv in tests/fixtures/*.tsv; do
    awk -F'\t' '/^#columns/ { for (i = 2; i <= NF; i++) { split($i, c, ":"); col[tolower(c[1])] = i - 1 }; next }
                /^#/ { next }
                ("pxtitle" in col) { t = $(col["pxtitle"]); n = $(col["pxallnum"]);
                                     print (t == "\\N" ? "" : t) (n == "\\N" ? "" : "\t" n) }' "$tsv" \
        > "$seeds/listrows/$(basename "$tsv" .tsv).txt"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets run side by side (they share the machine's cores for the same time each); each
# writes its own log, shown when it fails.
fuzz_one() {
    local target=$1 extra corpus artifacts existing=()
    case $target in
    fuzz_listrows) extra=(fuzz/seeds/listrows "$seeds/listrows") ;;
    fuzz_foldernames) extra=(fuzz/seeds/foldernames "$seeds/listrows") ;;
    fuzz_catalogue) extra=(tests/fixtures) ;;
    *) echo "unknown target $target" >&2; return 2 ;;
    esac
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target/"
    mkdir -p "$corpus" "$artifacts"
    for dir in "${extra[@]}"; do [ -d "$dir" ] && existing+=("$dir"); done
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=262144 \
        -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "${existing[@]}" \
        > "$build/$target.log" 2>&1
}
echo "== ${targets[*]}, ${seconds}s each, side by side"
pids=()
for target in "${targets[@]}"; do
    fuzz_one "$target" &
    pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if ! wait "${pids[$i]}"; then
        failed+=("$target")
        tail -n 60 "$build/$target.log"
    fi
    echo "== $target"
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE' "$build/$target.log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz targets failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
    exit 1
fi
echo "fuzz targets passed: ${targets[*]}"
