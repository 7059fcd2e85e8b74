"""Starting `kova-tofcam view` in a subprocess for the viewer and CLI tests."""
import contextlib
import json
import os
import queue
import re
import subprocess
import sys
import threading
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.environ.get("KOVA_TEST_ARTIFACTS",
                           os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "test-artifacts"))


def cli(*args, timeout=60, cwd=None):
    """Runs `python -m kova_tofcam ARGS` and returns the finished process."""
    return subprocess.run([sys.executable, "-m", "kova_tofcam", *args], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


@contextlib.contextmanager
def viewer(*args, timeout=20, source=("--virtual",)):
    """Yields (url, process) of a viewer on the virtual camera (or `source`) on a free port;
    `process.printed` holds the lines it printed at the start."""
    proc = subprocess.Popen([sys.executable, "-m", "kova_tofcam", "view", *source, "--port", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    try:
        try:
            line = lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the viewer printed no URL") from None
        match = re.search(r"(http://\S+)", line)
        assert match, line
        proc.printed = [line]
        while True:  # the rest of the start, printed at once
            try:
                proc.printed.append(lines.get(timeout=0.5))
            except queue.Empty:
                break
        yield match.group(1), proc
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def get(url, timeout=10):
    """(status, body bytes) of a GET, errors included."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def get_json(url):
    status, body = get(url)
    assert status == 200, (status, body)
    return json.loads(body)
