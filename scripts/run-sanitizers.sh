#!/usr/bin/env bash
# Builds the library and its tests with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every C++ and Python test, then builds the threading tests with ThreadSanitizer and runs them.
# Any sanitizer report fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
JOBS="${JOBS:-2}"
status=0

# The sanitizer builds also run the baseline (non-AVX2) clones of the vector loops, which
# the main build on an AVX2 machine never executes: both are checked against the scalar
# references in the tests.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
        "-DCMAKE_CXX_FLAGS=-DKOVA_NO_SIMD_CLONES"
        -DKOVA_WERROR=OFF -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_EXAMPLES=OFF -DKOVA_BUILD_BENCH=OFF
        "-DPython_EXECUTABLE=$PY")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan "${common[@]}" -DKOVA_SANITIZE=address,undefined -DKOVA_BUILD_PYTHON=ON >/dev/null
cmake --build build-asan -j"$JOBS" || exit 1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 600 -E '^packaging\.' || status=1
if ls tests/python/test_*.py >/dev/null 2>&1; then
  # Python itself is not instrumented: load the runtimes first and leave its own leaks alone.
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
  LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build-asan/python \
    "$PY" -m pytest -q -p no:cacheprovider tests/python || status=1
fi

echo "== ThreadSanitizer (threading tests)"
cmake -S . -B build-tsan "${common[@]}" -DKOVA_SANITIZE=thread -DKOVA_BUILD_PYTHON=OFF >/dev/null
targets=$(cd tests/cpp && ls test_*.cpp 2>/dev/null | grep -E "${KOVA_TSAN_TESTS:-camera|pipeline|stream|capture|sink|thread|video_buffer|recorder|replay}" | sed 's/\.cpp$//')
if [ -n "$targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build-tsan -j"$JOBS" --target $targets || exit 1
  regex=$(echo $targets | tr ' ' '|')
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 600 -R "^($regex)\." \
      --no-tests=ignore || status=1
else
  echo "no threading tests yet"
fi
exit $status
