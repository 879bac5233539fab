#!/usr/bin/env bash
# Runs every test, with warnings as errors: C++ tests in a release build, again
# under AddressSanitizer+UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, short fuzz runs, then the Python tests against the installed
# module. JOBS (default: the cores this process may use) sets the compile jobs;
# CTEST_JOBS and PYTEST_JOBS the parallel test programs and pytest workers.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
section() { echo "== $1 (at $((SECONDS - start)) s)"; }

section "Set-up"
# The module that set-up builds and installs gets warnings as errors too.
export SKBUILD_CMAKE_DEFINE="SORVANTA_WERROR=ON${SKBUILD_CMAKE_DEFINE:+;$SKBUILD_CMAKE_DEFINE}"
bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
# The tests spend most of their time waiting on simulated hardware in other
# processes, so twice as many run at once as there are cores (pytest workers
# at most 16). More starve the simulators of a small machine: their replies
# then miss the protocol's fixed timeouts.
CTEST_JOBS=${CTEST_JOBS:-$((JOBS * 2 > 3 ? JOBS * 2 : 3))}
PYTEST_JOBS=${PYTEST_JOBS:-$((JOBS < 2 ? 2 : JOBS > 8 ? 16 : JOBS * 2))}
# Sanitizer builds: -O1 and line tables only (about half the compile time of
# -O2 -g; reports still name file and line).
SANITIZER_BUILD=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
export PATH="$PWD/.venv/bin:$PATH"

configure() {  # configure <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DSORVANTA_BUILD_PYTHON=OFF -DSORVANTA_BUILD_TESTS=ON \
    -DSORVANTA_WERROR=ON "$@" >/dev/null
}
build() {  # build <dir> <extra cmake args...>
  configure "$@"
  cmake --build "$1" -j "$JOBS"
}

# The test programs that run threads against each other (reader thread,
# register callers, port locks).
THREADED_TESTS=(session protocols serial flash timing capture)

section "C++ tests (release; the benchmarks are built here only)"
build build/release -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BUILD_BENCH=ON
ctest --test-dir build/release --output-on-failure -j "$CTEST_JOBS"

section "C++ tests (ASan+UBSan)"
build build/asan "${SANITIZER_BUILD[@]}" -DSORVANTA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$CTEST_JOBS"

section "Threaded C++ tests (TSan)"
configure build/tsan "${SANITIZER_BUILD[@]}" -DSORVANTA_SANITIZE=thread
cmake --build build/tsan -j "$JOBS" --target "${THREADED_TESTS[@]/#/test_}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$CTEST_JOBS" -L "^($(IFS='|'; echo "${THREADED_TESTS[*]}"))\$"

if [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  section "Fuzz (libFuzzer, ASan+UBSan, short runs)"
  CXX=clang++ build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANTA_BUILD_TESTS=OFF \
    -DSORVANTA_BUILD_FUZZ=ON -DSORVANTA_SANITIZE=address,undefined
  # The targets run side by side (each for FUZZ_SECONDS of wall time).
  pids=(); names=()
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    work="build/fuzz/corpus-$name"; mkdir -p "$work"
    seeds=(); [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
    "build/fuzz/$name" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
      "$work" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 &
    pids+=($!); names+=("$name")
  done
  failed=0
  for i in "${!pids[@]}"; do
    status=0; wait "${pids[$i]}" || status=$?
    echo "-- ${names[$i]} (exit status $status)"; tail -n 3 "build/fuzz/${names[$i]}.log"
    [ "$status" = 0 ] || failed=1
  done
  [ "$failed" = 0 ]
fi

section "Python tests"
.venv/bin/python -m pytest -n "$PYTEST_JOBS"
section "Done"
