#!/usr/bin/env bash
# Builds the library and its C++ tests for 64-bit Arm and runs them under qemu-user,
# so the NEON paths and the float results are checked on an x86 machine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD="$ROOT/${1:-build-aarch64}"
JOBS="${JOBS:-2}"
KOVA_EXTRA_APT="g++-aarch64-linux-gnu qemu-user" scripts/deps.sh

export KOVA_AARCH64_PREFIX="$BUILD/prefix"
TOOLCHAIN="$ROOT/cmake/aarch64-linux-gnu.cmake"
mkdir -p "$KOVA_AARCH64_PREFIX/include" "$KOVA_AARCH64_PREFIX/share/cmake"
# The JSON library is header-only: the host's copy serves. GoogleTest is built for the
# target from Debian's sources.
cp -r /usr/include/nlohmann "$KOVA_AARCH64_PREFIX/include/"
cp -r /usr/share/cmake/nlohmann_json "$KOVA_AARCH64_PREFIX/share/cmake/"
if [ ! -f "$KOVA_AARCH64_PREFIX/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$BUILD/googletest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$KOVA_AARCH64_PREFIX" >/dev/null
  cmake --build "$BUILD/googletest" -j"$JOBS" >/dev/null
  cmake --install "$BUILD/googletest" >/dev/null
fi

cmake -S . -B "$BUILD/kova" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
  -DKOVA_WERROR=ON -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_PYTHON=OFF -DKOVA_BUILD_BENCH=OFF \
  -DKOVA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$BUILD/kova" -j"$JOBS"

# Left out because user-mode emulation cannot show them: death tests re-execute the
# test binary, which the host kernel cannot run; qemu answers an ioctl on a plain file
# with ENOSYS where the kernel says ENOTTY; its translation cache grows the resident
# memory the soak test watches; the packaging test builds a consumer for the host; and
# qemu keeps its own view of the process's mappings, so counting the driver's buffer
# mappings in /proc/self/maps sees fewer than the kernel would.
EMULATION_LIMITS='FailedLoadsLeaveInitializedFalse|NeutralCorrectionWithOneWarningPerStage|ForeignDescriptorsGoToLibc|Soak\.RandomOperations|AcquireInitialisesModeFormatAndBuffers|^packaging'
cd "$BUILD/kova"
ctest -j"$JOBS" --timeout 600 -E "$EMULATION_LIMITS" --output-on-failure
