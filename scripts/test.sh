#!/usr/bin/env bash
# Installs what Pelix needs, builds it and runs every test: the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the tests that start threads under
# ThreadSanitizer, each fuzzer for a bounded time, and finally the whole suite on the plain build.
# Any sanitizer report fails the run. Then the Debian package is built and checked.
#   --quick   only the plain build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

# Each stage says how long it took, and the end lists them all.
timings=()
stage_name=""
stage_start=$SECONDS
stage() {
  if [ -n "$stage_name" ]; then
    timings+=("$(printf '%5d s  %s' $((SECONDS - stage_start)) "$stage_name")")
  fi
  stage_name=$1
  stage_start=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name =="
  return 0
}

stage "Formatting and layers"
bash scripts/check-format.sh
bash scripts/check-layers.sh

quick=0
[ "${1:-}" = "--quick" ] && quick=1
fuzz_seconds=${PELIX_FUZZ_SECONDS:-60}

# Each build compiles a target's sources as one (a unity build): Qt's headers, which take most of
# a compile, are then read once per target rather than once per file. gold links in less than half
# the time of the default linker.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold "$@" >/dev/null
}
# The tests wait on servers, timers and child programs more than they compute: two at a time.
tests_at_once=${PELIX_TESTS_AT_ONCE:-2}
# The sanitizer builds only run the tests: no benchmarks, and line tables alone for the reports'
# stacks (-g1), which build in much less time than full debug information.
sanitizer_build_options=(-DPELIX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

if [ "$quick" = 0 ]; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer"
  configure build-asan -DPELIX_SANITIZE=address,undefined "${sanitizer_build_options[@]}"
  cmake --build build-asan
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
  if ! ctest --test-dir build-asan --output-on-failure -j "$tests_at_once" 2>&1 | tee build-asan/ctest.log; then
    # LeakSanitizer's own tracer, which stops every thread for the leak check at exit, now and
    # then crashes on a thread that is on its way out ("LeakSanitizer has encountered a fatal
    # error"). Only when that is all that went wrong (no test function failed, no sanitizer found
    # anything) are the failed programs run once more; anything else fails here.
    log=build-asan/ctest.log
    if grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
       ! grep -qE "^FAIL!|ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error:|\*\*\*(Timeout|Exception)" "$log"; then
      echo "== LeakSanitizer's tracer failed at exit; running the failed tests once more =="
      ctest --test-dir build-asan --output-on-failure --rerun-failed
    else
      exit 1
    fi
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

  stage "ThreadSanitizer (tests that start threads)"
  configure build-tsan -DPELIX_SANITIZE=thread "${sanitizer_build_options[@]}"
  # Only the programs of the tests labelled as starting threads (and what they run).
  mapfile -t threaded < <(ctest --test-dir build-tsan -N -L threads | awk '/Test +#[0-9]+:/ {print $3}')
  cmake --build build-tsan --target "${threaded[@]}"
  # GLib's slice allocator (used by libmdb) recycles memory between threads out of the
  # checker's sight; plain malloc lets it follow every block.
  G_SLICE=always-malloc \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$tests_at_once" -L threads

  if [ -x fuzz/run.sh ]; then
    stage "Fuzzers, ${fuzz_seconds}s each"
    bash fuzz/run.sh "$fuzz_seconds"
  fi
fi

stage "Tests"
# Line tables only, as in the sanitizer builds: backtraces keep their files and lines, and the
# build takes half the time (the package is stripped either way).
configure build "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
cmake --build build
ctest --test-dir build --output-on-failure -j "$tests_at_once"

stage "Debian package"
bash scripts/check-package.sh build
stage ""
echo "== Stages =="
printf '%s\n' "${timings[@]}"
printf '%5d s  in all\n' "$SECONDS"
