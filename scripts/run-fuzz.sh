#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each for a fixed time on a scratch copy of its seed corpus, so nothing is written
# into the repository. A crash, leak, time-out or sanitizer report fails the run; the input
# that caused it is kept under <build>/run/artifacts-<target>/ and the log next to it.
#   KOVA_FUZZ_SECONDS  seconds per target (default 25)
#   KOVA_FUZZ_RUNS     a fixed number of inputs per target with a fixed seed instead, so that
#                      the coverage printed at the end ("cov:") compares between two trees
#   KOVA_FUZZ_TARGETS  targets to run (default "calibration hwmon frames mcap")
#   KOVA_FUZZ_BUILD    build directory (default build-fuzz)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${KOVA_FUZZ_SECONDS:-25}"
runs="${KOVA_FUZZ_RUNS:-}"
targets="${KOVA_FUZZ_TARGETS:-calibration hwmon frames mcap}"
build="${KOVA_FUZZ_BUILD:-build-fuzz}"
JOBS="${JOBS:-2}"

if [ -n "$runs" ]; then
  budget=(-runs="$runs" -seed=1)
  echo "== libFuzzer ($runs inputs per target, seed 1)"
else
  budget=(-max_total_time="$seconds")
  echo "== libFuzzer (${seconds}s per target)"
fi
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
# shellcheck disable=SC2086
cmake --build "$build" -j"$JOBS" --target $(printf 'fuzz_%s ' $targets) || exit 1

work="$build/run"
rm -rf "$work"
mkdir -p "$work"
status=0
for target in $targets; do
  corpus="$work/corpus-$target"
  artifacts="$work/artifacts-$target"
  log="$work/fuzz_$target.log"
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$target"/* "$corpus"/
  args=("${budget[@]}" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ -f fuzz/"$target".dict ] && args+=(-dict=fuzz/"$target".dict)
  if "$build/fuzz_$target" "${args[@]}" "$corpus" >"$log" 2>&1; then
    echo "fuzz_$target: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)"
  else
    status=1
    echo "fuzz_$target: FAILED (log $log, input in $artifacts)"
    grep -v -E '^(#[0-9]+|INFO:)' "$log" | tail -60
  fi
done
exit $status
