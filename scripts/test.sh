#!/usr/bin/env bash
# Runs every test, with warnings as errors: C++ tests in a release build (which
# also compiles the Python bindings), again under AddressSanitizer+
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, short
# fuzz runs, then the Python tests against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
PYBIND11_DIR=$(.venv/bin/python -m pybind11 --cmakedir)
export PATH="$PWD/.venv/bin:$PATH"

configure() {  # configure <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DSORVANTA_BUILD_PYTHON=OFF -DSORVANTA_BUILD_TESTS=ON \
    -DSORVANTA_WERROR=ON -Dpybind11_DIR="$PYBIND11_DIR" "$@" >/dev/null
}
build() {  # build <dir> <extra cmake args...>
  configure "$@"
  cmake --build "$1" -j "$JOBS"
}

# The test programs that run threads against each other (reader thread,
# register callers, port locks).
THREADED_TESTS=(session protocols serial flash timing capture)

echo "== C++ tests (release)"
build build/release -DCMAKE_BUILD_TYPE=Release -DSORVANTA_BUILD_BENCH=ON \
  -DSORVANTA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python"
ctest --test-dir build/release --output-on-failure -j 3

echo "== C++ tests (ASan+UBSan)"
build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANTA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j 3

echo "== Threaded C++ tests (TSan)"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANTA_SANITIZE=thread
cmake --build build/tsan -j "$JOBS" --target "${THREADED_TESTS[@]/#/test_}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j 3 -L "^($(IFS='|'; echo "${THREADED_TESTS[*]}"))\$"

if [ -n "$(ls fuzz/*.cpp 2>/dev/null)" ]; then
  echo "== Fuzz (libFuzzer, ASan+UBSan, short runs)"
  CXX=clang++ build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANTA_BUILD_TESTS=OFF \
    -DSORVANTA_BUILD_FUZZ=ON -DSORVANTA_SANITIZE=address,undefined
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    work="build/fuzz/corpus-$name"; mkdir -p "$work"
    seeds=(); [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
    "build/fuzz/$name" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
      "$work" "${seeds[@]}" 2>&1 | tail -n 3
  done
fi

echo "== Python tests"
.venv/bin/python -m pytest
