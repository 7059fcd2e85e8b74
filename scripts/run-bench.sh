#!/usr/bin/env bash
# Runs the benchmarks once, writes JSON and prints the ratio table.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
mkdir -p "$BUILD/bench"
"$BUILD/bench/kova_bench" --benchmark_repetitions="${KOVA_BENCH_REPS:-5}" \
  --benchmark_report_aggregates_only=true --benchmark_min_time="${KOVA_BENCH_MIN_TIME:-0.2}" \
  --benchmark_out="$BUILD/bench/results.json" --benchmark_out_format=json >/dev/null
"${PYTHON:-python3}" scripts/bench_table.py "$BUILD/bench/results.json"
# The same steps from Python against the OpenCV wheel users install with pip.
PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}" "${PYTHON:-python3}" bench/peers.py
