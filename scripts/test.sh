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

# Each build compiles a target's sources as one (a unity build), with Qt's headers precompiled once
# per tree (cmake/precompiledheaders.cmake): reading them is most of compiling a file of ours.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
}
# The programs of the tests in a configured tree (of those labelled $2, when given).
test_programs() {
  ctest --test-dir "$1" -N ${2:+-L "$2"} | awk '/Test +#[0-9]+:/ {print $3}'
}
# The tests wait on servers, timers and child programs more than they compute: two at a time.
tests_at_once=${PELIX_TESTS_AT_ONCE:-2}

# The trees, each built by one function. gcc trees link with gold, clang's with lld: each the
# fastest linker its compiler works with without complaint.
#
# AddressSanitizer + UndefinedBehaviorSanitizer: clang at -O0, which compiles this code three
# times as fast as gcc at -O1 while the suite, which mostly waits, takes as long. No benchmarks;
# line tables alone for the reports' stacks (-g1).
build_asan() {
  configure build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DPELIX_SANITIZE=address,undefined -DPELIX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
  mapfile -t programs < <(test_programs build-asan)
  cmake --build build-asan --target "${programs[@]}"
}
# ThreadSanitizer: gcc at -O1 (clang 14's runtime fails on a thread that forks, as QProcess does),
# only the programs of the tests labelled as starting threads (and what they run).
build_tsan() {
  configure build-tsan -DCMAKE_CXX_COMPILER=g++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold \
    -DPELIX_SANITIZE=thread -DPELIX_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  mapfile -t programs < <(test_programs build-tsan threads)
  cmake --build build-tsan --target "${programs[@]}"
}
build_fuzzers() {
  bash fuzz/run.sh --build-only
}
# The plain tree as it is packaged, with line tables only (backtraces keep their files and lines,
# and the package is stripped either way): first what its suite runs, then the rest (the
# programs, the benchmarks), which is built while the suite runs.
build_plain_tests() {
  configure build -DCMAKE_CXX_COMPILER=g++ -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  mapfile -t programs < <(test_programs build)
  cmake --build build --target "${programs[@]}"
}
build_plain_rest() {
  cmake --build build
}

# The suites spend about half their time waiting, and a build started after a suite would leave
# that time unused. So the trees of the later stages are built one after another by a builder in
# the background, from the start, at the lowest priority: whatever a stage runs in the foreground
# (a build, a suite, the fuzzers) gets the processors whenever it wants them, and the builder
# takes what is left. A stage first waits for its own tree and shows what its build printed.
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"
builder() {
  builder_priority lowest "$BASHPID"
  local step
  for step in "$@"; do
    (set -e; "build_$step") >"$logs/$step.log" 2>&1 </dev/null
    if [ $? = 0 ]; then
      touch "$logs/$step.done"
    else
      touch "$logs/$step.failed"
      return 1
    fi
  done
}
# In a session of its own, so that it can be stopped with everything it started should the run
# end before it does.
builder_pid=""
start_builder() {
  export logs
  export -f builder builder_priority configure test_programs "${@/#/build_}"
  setsid bash -c 'builder "$@"' builder "$@" >"$logs/builder.log" 2>&1 </dev/null &
  builder_pid=$!
}
# Its session is a scheduling group of its own (the kernel's autogroups), which gets an even share
# beside the run's whatever the priority of its processes: the group is given the lowest priority,
# and its processes too (for kernels without autogroups). While a stage waits for it, nothing runs
# in the foreground, and it has the run's own priority instead: it would otherwise get next to
# nothing on a machine kept busy by others.
builder_priority() {
  local nice=19 pid=${2:-$builder_pid}
  [ "$1" = lowest ] || nice=0
  # Only once it leads a session of its own, so as never to touch the run's group.
  [ -n "$pid" ] && [ "$(ps -o sid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$pid" ] || return 0
  echo "$nice" 2>/dev/null >"/proc/$pid/autogroup" || true
  renice -n "$nice" -g "$pid" >/dev/null 2>&1 || true
}
stop_builder() {
  [ -z "$builder_pid" ] || kill -- -"$builder_pid" 2>/dev/null || true
  resume_builder # a stopped process takes its signal when it goes on
}
# The fuzzers have the machine to themselves for their minute.
pause_builder() {
  [ -z "$builder_pid" ] || kill -STOP -- -"$builder_pid" 2>/dev/null || true
}
resume_builder() {
  [ -z "$builder_pid" ] || kill -CONT -- -"$builder_pid" 2>/dev/null || true
}
trap stop_builder EXIT
# Waits for a step of the builder and shows its output; fails when the step failed.
await() {
  local step=$1 waited=$SECONDS
  builder_priority normal
  while [ ! -e "$logs/$step.done" ] && [ ! -e "$logs/$step.failed" ]; do
    if ! kill -0 "$builder_pid" 2>/dev/null && [ ! -e "$logs/$step.done" ]; then
      break
    fi
    sleep 1
  done
  builder_priority lowest
  cat "$logs/$step.log" 2>/dev/null || true
  if [ ! -e "$logs/$step.done" ]; then
    echo "build of $step failed" >&2
    return 1
  fi
  echo "-- built $step (waited $((SECONDS - waited)) s)"
}

if [ "$quick" = 0 ]; then
  start_builder tsan fuzzers plain_tests plain_rest

  stage "AddressSanitizer + UndefinedBehaviorSanitizer"
  build_asan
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
  await tsan
  # GLib's slice allocator (used by libmdb) recycles memory between threads out of the
  # checker's sight; plain malloc lets it follow every block.
  G_SLICE=always-malloc \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$tests_at_once" -L threads

  if [ -x fuzz/run.sh ]; then
    stage "Fuzzers, ${fuzz_seconds}s each"
    await fuzzers
    pause_builder
    bash fuzz/run.sh "$fuzz_seconds"
    resume_builder
  fi
else
  start_builder plain_tests plain_rest
fi

stage "Tests"
await plain_tests
ctest --test-dir build --output-on-failure -j "$tests_at_once"
await plain_rest

stage "Debian package"
bash scripts/check-package.sh build
stage ""
echo "== Stages =="
printf '%s\n' "${timings[@]}"
printf '%5d s  in all\n' "$SECONDS"
