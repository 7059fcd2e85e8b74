#!/usr/bin/env bash
# The fast tier: the main build's unit tests, C++ and Python, without sanitizers,
# fuzzing, end-to-end or stress runs. `make test` stays the full gate.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
PY="${PYTHON:-python3}"
status=0
ctest --test-dir "$BUILD" -j2 --timeout 300 -L unit -LE 'stress|e2e' --output-on-failure 2>&1 \
  | grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#)'
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q -p no:cacheprovider -m "not stress and not e2e" \
  tests/python || status=1
exit $status
