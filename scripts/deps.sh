#!/usr/bin/env bash
# Installs what the build and the tests need; quick and silent when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

# chromium and its driver run the viewer's browser tests; libzstd compresses recordings.
APT_PACKAGES=(g++ make ninja-build libgtest-dev libbenchmark-dev nlohmann-json3-dev libzstd-dev clang libclang-rt-14-dev
  chromium chromium-driver)
if [ "${KOVA_EXTRA_APT:-}" != "" ]; then
  read -r -a extra <<<"${KOVA_EXTRA_APT}"
  APT_PACKAGES+=("${extra[@]}")
fi

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
if ! "$PY" - <<'PYEOF' 2>/dev/null
import importlib.metadata as md, sys
need = {"pybind11": 3, "numpy": 1, "pytest": 7, "scikit_build_core": 0, "cmake": 3,
        "opencv_python_headless": 4, "plyfile": 1,
        "websockets": 13, "pillow": 9, "selenium": 4, "tqdm": 4,
        "mcap": 1, "mcap_ros2_support": 0, "rosbags": 0}
for name, major in need.items():
    v = md.version(name.replace("_", "-"))
    if int(v.split(".")[0]) < major:
        sys.exit(1)
PYEOF
then
  echo "deps: installing Python packages"
  "$PY" -m pip install -q -r requirements-dev.txt
fi
