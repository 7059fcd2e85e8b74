"""Capture frame rate of the virtual camera with and without the viewer, and the
latency from capture to the browser's canvas.

    PYTHONPATH=build/python python3 bench/viewer_fps.py [--seconds 10] [--json out.json]

Baseline: a plain streaming capture loop. Then `kova-tofcam view --virtual` with no
browser, with one headless Chromium and with two, each measured from the server's own
frame counter over the same time.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from viewer_support import get_json, viewer  # noqa: E402

BASELINE = """
import sys, time
import kova_tofcam_native as kova
from kova_tofcam_native import virtual
from kova_tofcam.scene import demo_scene
with virtual.VirtualCamera() as vcam:
    vcam.set_scene(*demo_scene())
    cam = kova.TOFCam(); cam.open(); cam.startStream()
    for _ in range(10): cam.captureFrame()
    n, start = 0, time.monotonic()
    while time.monotonic() - start < float(sys.argv[1]):
        cam.captureFrame(); n += 1
    print(n / (time.monotonic() - start))
    cam.stopStream(); cam.close()
"""


def baseline(seconds):
    done = subprocess.run([sys.executable, "-c", BASELINE, str(seconds)], capture_output=True, text=True,
                          check=True)
    return float(done.stdout)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_rate(url, seconds, pid):
    """(frames per second, viewer process CPU ms per frame) over `seconds`."""
    first, cpu = get_json(url + "status"), cpu_seconds(pid)
    start = time.monotonic()
    time.sleep(seconds)
    last, cpu = get_json(url + "status"), cpu_seconds(pid) - cpu
    frames = last["frames"] - first["frames"]
    return frames / (time.monotonic() - start), 1000.0 * cpu / max(frames, 1)


def browser(url):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--window-size=1280,900", "--enable-unsafe-swiftshader"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
    driver.get(url)
    deadline = time.monotonic() + 20
    while driver.execute_script("return window.kovaStats.frame") is None:
        if time.monotonic() > deadline:
            raise RuntimeError("the page shows no frame")
        time.sleep(0.1)
    return driver


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--json")
    args = parser.parse_args()
    results = {"baseline_fps": baseline(args.seconds)}
    with viewer() as (url, proc):
        time.sleep(1.0)
        results["viewer_no_browser_fps"], results["viewer_no_browser_cpu_ms_per_frame"] = \
            server_rate(url, args.seconds, proc.pid)
        drivers = [browser(url)]
        time.sleep(1.0)
        latencies = []
        start, cpu = time.monotonic(), cpu_seconds(proc.pid)
        first = get_json(url + "status")["frames"]
        while time.monotonic() - start < args.seconds:
            time.sleep(1.0)
            latencies += drivers[0].execute_script("return window.kovaStats.latencies")[-10:]
        frames = get_json(url + "status")["frames"] - first
        results["viewer_one_browser_fps"] = frames / (time.monotonic() - start)
        results["viewer_one_browser_cpu_ms_per_frame"] = 1000.0 * (cpu_seconds(proc.pid) - cpu) / max(frames, 1)
        drawn = drivers[0].execute_script("return window.kovaStats.frames")
        results["latency_ms_median"] = statistics.median(latencies)
        results["latency_ms_p95"] = sorted(latencies)[int(0.95 * (len(latencies) - 1))]
        results["browser_frames_drawn"] = drawn
        drivers.append(browser(url))
        time.sleep(1.0)
        results["viewer_two_browsers_fps"], results["viewer_two_browsers_cpu_ms_per_frame"] = \
            server_rate(url, args.seconds, proc.pid)
        for d in drivers:
            d.quit()
    base = results["baseline_fps"]
    results["one_browser_drop_percent"] = 100.0 * (1 - results["viewer_one_browser_fps"] / base)
    for key, value in results.items():
        print(f"{key:<38}{value:8.1f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
