"""Reprocessing throughput: frame sets per second per worker for a replay alone and for
the same replay recorded into a processed file, and the speed-up of two workers.

    PYTHONPATH=build/python:python python3 bench/reprocess_bench.py [--sets 60] [--files 4] [--json out.json]

Inputs are raw DIST_AMP recordings of the virtual camera's demo scene (320 x 240). "replay"
captures every set of one file through the library and throws the frames away; "reprocess
1 worker" is `kova-tofcam reprocess` of the same files serially; "reprocess 2 workers" runs
them on a local pool of two processes. The writing overhead is reprocess / replay - 1.
"""
import argparse
import json
import os
import pathlib
import sys
import tempfile
import time

import kova_tofcam_native as kova
from kova_tofcam_native import replay, virtual

from kova_tofcam import reprocess
from kova_tofcam.scene import demo_scene


def record(path, sets, seed):
    with virtual.VirtualCamera(seed=seed, frame_time_ms=0) as vcam:
        vcam.set_scene(*demo_scene())
        cam = kova.TOFCam()
        cam.open()
        with kova.Recorder(cam, str(path)):
            for _ in range(sets):
                cam.captureFrame()
        cam.close()


def replay_only(path, settings):
    with replay.ReplayCamera(str(path)) as rc:
        cam = kova.TOFCam()
        cam.open()
        for name, value in settings:
            cam.setControl(getattr(kova.TOFControl, name), value)
        n = 0
        try:
            while True:
                cam.captureFrame()
                n += 1
        except replay.EndOfRecording:
            pass
        cam.close()
        assert n == rc.frame_sets
        return n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=60, help="frame sets per file")
    parser.add_argument("--files", type=int, default=4, help="input files")
    parser.add_argument("--json", help="write the figures here too")
    args = parser.parse_args()
    settings = [("MEDIAN_FILTER_ENABLE", 1)]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        inputs = [tmp / f"in{i}.mcap" for i in range(args.files)]
        for i, path in enumerate(inputs):
            record(path, args.sets, i + 1)
        total = args.sets * args.files

        start = time.perf_counter()
        for path in inputs:
            replay_only(path, settings)
        replay_rate = total / (time.perf_counter() - start)

        start = time.perf_counter()
        rows = reprocess.run(inputs, tmp / "one", settings, workers=1)
        one_rate = total / (time.perf_counter() - start)
        assert all(r["status"] == "ok" for r in rows), rows

        start = time.perf_counter()
        rows = reprocess.run(inputs, tmp / "two", settings, workers=2)
        two_rate = total / (time.perf_counter() - start)
        assert all(r["status"] == "ok" for r in rows), rows

    figures = {
        "sets_per_file": args.sets, "files": args.files, "cores": os.cpu_count(),
        "replay_sets_per_s": round(replay_rate, 1),
        "reprocess_1_worker_sets_per_s": round(one_rate, 1),
        "writing_overhead": round(replay_rate / one_rate - 1, 3),
        "reprocess_2_workers_sets_per_s": round(two_rate, 1),
        "speedup_2_workers": round(two_rate / one_rate, 2),
    }
    for key, value in figures.items():
        print(f"{key:<34}{value}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(figures, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
