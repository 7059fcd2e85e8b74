#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds a consumer with find_package.
set -euo pipefail
build_dir="$1"; src_dir="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$src_dir/tests/packaging/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
out=$("$work/build/app")
echo "$out"
grep -q "found through find_package" <<<"$out"
if ldd "$work/build/app" | grep -qi python; then echo "consumer links Python" >&2; exit 1; fi
