#!/usr/bin/env bash
# Runs the C++ and Python test suites of one build directory and prints one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
PY="${PYTHON:-python3}"
log_dir="$BUILD/test-logs"
mkdir -p "$log_dir"

ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 300 2>&1 | tee "$log_dir/ctest.log"
cpp_rc=${PIPESTATUS[0]}
cpp_total=$(grep -Eo 'out of [0-9]+' "$log_dir/ctest.log" | grep -Eo '[0-9]+$' | tail -1)
cpp_failed=$(grep -Eo '[0-9]+ tests failed' "$log_dir/ctest.log" | grep -Eo '^[0-9]+' | tail -1)
cpp_total=${cpp_total:-0}; cpp_failed=${cpp_failed:-0}
if [ "$cpp_rc" -ne 0 ] && [ "$cpp_failed" -eq 0 ]; then cpp_failed=1; fi

py_passed=0; py_failed=0; py_rc=0
if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q tests/python \
    -p no:cacheprovider 2>&1 | tee "$log_dir/pytest.log"
  py_rc=${PIPESTATUS[0]}
  py_passed=$(grep -Eo '[0-9]+ passed' "$log_dir/pytest.log" | tail -1 | grep -Eo '^[0-9]+')
  py_failed=$(grep -Eo '[0-9]+ (failed|error|errors)' "$log_dir/pytest.log" | grep -Eo '^[0-9]+' | awk '{s+=$1} END {print s+0}')
  py_passed=${py_passed:-0}; py_failed=${py_failed:-0}
  # pytest exit 5 means nothing was collected, which is a failure here.
  if [ "$py_rc" -ne 0 ] && [ "$py_failed" -eq 0 ]; then py_failed=1; fi
fi

# The C++ layout of .clang-format; a difference fails the run like a failed test.
fmt_rc=0
if [ "${KOVA_SKIP_FORMAT:-0}" != "1" ]; then
  KOVA_EXTRA_APT="clang-format" scripts/deps.sh >/dev/null
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror 2>&1 | tee "$log_dir/format.log" | head -n 20
  fmt_rc=${PIPESTATUS[1]}
fi

san_rc=0
if [ "${KOVA_SKIP_SANITIZERS:-0}" != "1" ]; then
  scripts/run-sanitizers.sh 2>&1 | tee "$log_dir/sanitizers.log"
  san_rc=${PIPESTATUS[0]}
fi

fuzz_rc=0
fuzz_state=skipped
if [ "${KOVA_SKIP_FUZZ:-0}" != "1" ]; then
  scripts/run-fuzz.sh 2>&1 | tee "$log_dir/fuzz.log"
  fuzz_rc=${PIPESTATUS[0]}
  fuzz_state=$([ "$fuzz_rc" -eq 0 ] && echo clean || echo FAILED)
fi

passed=$(( cpp_total - cpp_failed + py_passed ))
failed=$(( cpp_failed + py_failed + (fmt_rc != 0 ? 1 : 0) + (san_rc != 0 ? 1 : 0) + (fuzz_rc != 0 ? 1 : 0) ))
echo
echo "C++: $((cpp_total - cpp_failed)) passed, ${cpp_failed} failed; Python: ${py_passed} passed, ${py_failed} failed; layout: $([ "$fmt_rc" -eq 0 ] && echo clean || echo FAILED); sanitizer runs: $([ "$san_rc" -eq 0 ] && echo clean || echo FAILED); fuzz runs: ${fuzz_state}"
echo "${passed} passed, ${failed} failed"
[ "$cpp_rc" -eq 0 ] && [ "$py_rc" -eq 0 ] && [ "$fmt_rc" -eq 0 ] && [ "$san_rc" -eq 0 ] && [ "$fuzz_rc" -eq 0 ] && [ "$failed" -eq 0 ]
