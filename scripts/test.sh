#!/usr/bin/env bash
# Installs what Pelix needs, builds it and runs every test: the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the tests that start threads under
# ThreadSanitizer, each fuzzer for a bounded time, and finally the whole suite on the plain build.
# Any sanitizer report fails the run. Then the Debian package is built and checked.
#   --quick   only the plain build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== Formatting and layers =="
bash scripts/check-format.sh
bash scripts/check-layers.sh

quick=0
[ "${1:-}" = "--quick" ] && quick=1
fuzz_seconds=${PELIX_FUZZ_SECONDS:-60}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir"
}

if [ "$quick" = 0 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
  build build-asan -DPELIX_SANITIZE=address,undefined
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
  if ! ctest --test-dir build-asan --output-on-failure --timeout 600 2>&1 | tee build-asan/ctest.log; then
    # LeakSanitizer's own tracer, which stops every thread for the leak check at exit, now and
    # then crashes on a thread that is on its way out ("LeakSanitizer has encountered a fatal
    # error"). Only when that is all that went wrong (no test function failed, no sanitizer found
    # anything) are the failed programs run once more; anything else fails here.
    log=build-asan/ctest.log
    if grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
       ! grep -qE "^FAIL!|ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error:|\*\*\*(Timeout|Exception)" "$log"; then
      echo "== LeakSanitizer's tracer failed at exit; running the failed tests once more =="
      ctest --test-dir build-asan --output-on-failure --timeout 600 --rerun-failed
    else
      exit 1
    fi
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

  echo "== ThreadSanitizer (tests that start threads) =="
  build build-tsan -DPELIX_SANITIZE=thread
  # GLib's slice allocator (used by libmdb) recycles memory between threads out of the
  # checker's sight; plain malloc lets it follow every block.
  G_SLICE=always-malloc \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure --timeout 600 \
      -R 'tst_(worker|gallerysearch|httptransfers|download|runs|mainwindow|cli|load|preview|history|twoprograms)$'

  if [ -x fuzz/run.sh ]; then
    echo "== Fuzzers, ${fuzz_seconds}s each =="
    bash fuzz/run.sh "$fuzz_seconds"
  fi
fi

echo "== Tests =="
build build
ctest --test-dir build --output-on-failure --timeout 300

echo "== Debian package =="
bash scripts/check-package.sh build
