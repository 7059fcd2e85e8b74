"""`pip install .` brings the kova-tofcam command along with the module."""
import os
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.e2e

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_wheel_installs_the_console_script(tmp_path):
    # A plain build and install: neither the in-tree module nor the sanitizer run's
    # preloaded runtimes take part.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS")}
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    # The scikit-build directory under build/ is kept, so a rebuild is incremental.
    wheel = subprocess.run([sys.executable, "-m", "pip", "wheel", ROOT, "--no-deps", "--no-build-isolation",
                            "-q", "-w", str(tmp_path / "dist")], env=env, capture_output=True, text=True,
                           timeout=1200)
    assert wheel.returncode == 0, wheel.stderr[-3000:]
    venv = tmp_path / "venv"
    # The runtime dependencies come from this interpreter's site packages: no downloads.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env,
                   timeout=120)
    wheels = list((tmp_path / "dist").glob("kova_tofcam-*.whl"))
    assert len(wheels) == 1
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "--no-deps", str(wheels[0])],
                   check=True, env=env, timeout=300)
    tool = str(venv / "bin" / "kova-tofcam")
    assert os.access(tool, os.X_OK)

    def run(*args):
        done = subprocess.run([tool, *args], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    assert "view" in run("--help")
    run("capture", "--virtual", "--count", "3", "--format", "png", "--out", "shots", "--quiet")
    assert len(list((tmp_path / "shots").glob("*.png"))) == 3
    page = subprocess.run([str(venv / "bin" / "python"), "-c",
                           "import kova_tofcam.viewer.server as s; print((s.STATIC / 'viewer.js').is_file())"],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert page.stdout.strip() == "True", page.stderr
