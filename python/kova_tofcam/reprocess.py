"""Raw recordings processed again through the library, one output file per input, on a
local pool of worker processes or on a Dask distributed cluster."""
import concurrent.futures
import csv
import multiprocessing
import os
import pathlib
import time

SUMMARY_FIELDS = ["file", "status", "sets", "frames", "valid_share", "seconds", "reason"]
SUMMARY_NAME = "reprocess-summary.csv"


def parse_settings(pairs):
    """["NAME=VALUE", ...] as [(control name, int value)], checked; ValueError otherwise."""
    from . import controls as ctl
    settings = []
    for pair in pairs or []:
        name, sep, value = pair.partition("=")
        if not sep or not name.strip():
            raise ValueError(f"--set takes NAME=VALUE, got {pair!r}")
        control = ctl.control_from_text(name.strip())
        if control.control is ctl.C.ACQUISITION_MODE:
            raise ValueError("--set ACQUISITION_MODE: a reprocessed recording plays the modes it was made in")
        settings.append((control.name, control.check(value.strip())))
    return settings


def _partial_name(out):
    return out.with_name(f".{out.name}.partial-{os.getpid()}")


def reprocess_file(source, out_dir, settings):
    """Replays `source` with the controls `settings` and records the result under
    `out_dir` with the same name. Returns the summary row; never raises for a bad input."""
    import kova_tofcam_native as native
    from kova_tofcam_native import replay

    from .controls import BY_MODE, ERROR_CODE_START

    source = pathlib.Path(source)
    out = pathlib.Path(out_dir) / source.name
    row = {"file": str(source), "status": "ok", "sets": 0, "frames": 0, "valid_share": "", "seconds": 0.0,
           "reason": ""}
    if out.exists():
        row["status"] = "skipped"
        row["reason"] = "output exists"
        return row
    start = time.monotonic()
    partial = _partial_name(out)
    valid = pixels = 0
    try:
        with replay.ReplayCamera(str(source)) as player:
            row["sets"] = player.frame_sets
            cam = native.TOFCam()
            cam.open()
            try:
                recorder = native.Recorder(cam, str(partial), processed=True, recorded_time=True)
                with recorder:
                    mode = None
                    while player.position < player.frame_sets:
                        if player.next_mode != mode:
                            mode = player.next_mode
                            cam.setControl(native.TOFControl.ACQUISITION_MODE, mode)
                            # A new mode has its own pipeline: the settings go to it, those it has.
                            for name, value in settings:
                                control = getattr(native.TOFControl, name)
                                if control in BY_MODE[mode]:
                                    cam.setControl(control, value)
                        try:
                            frame = cam.captureFrame()
                        except replay.EndOfRecording:
                            break
                        row["frames"] += 1
                        if mode in (native.AcquisitionMode.DIST_AMP, native.AcquisitionMode.DIST_AMP_HDR):
                            distance = frame.get(native.FrameType.DISTANCE)
                            valid += int((distance < ERROR_CODE_START).sum())
                            pixels += distance.size
                if recorder.setsDropped:
                    raise RuntimeError(f"{recorder.setsDropped} frame sets were not written")
            finally:
                cam.close()
        os.replace(partial, out)
    except Exception as error:  # reported in the summary; the other files go on
        row["status"] = "failed"
        row["reason"] = str(error) or type(error).__name__
        partial.unlink(missing_ok=True)
    if pixels:
        row["valid_share"] = round(valid / pixels, 6)
    row["seconds"] = round(time.monotonic() - start, 3)
    return row


def _local(sources, out_dir, settings, workers):
    # Each worker process installs one replay at a time; "spawn" starts them clean.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = [pool.submit(reprocess_file, s, out_dir, settings) for s in sources]
        for future in concurrent.futures.as_completed(futures):
            yield future.result()


def _cluster(sources, out_dir, settings, address):
    try:
        from dask.distributed import Client, as_completed
    except ImportError:
        raise RuntimeError("--scheduler needs Dask distributed (pip install kova-tofcam[cluster])") from None
    with Client(address) as client:
        futures = client.map(reprocess_file, sources, out_dir=out_dir, settings=settings, pure=False)
        for future in as_completed(futures):
            yield future.result()


def run(sources, out_dir, settings=(), workers=None, scheduler=None, progress=None):
    """Reprocesses every source; returns the summary rows in the order of `sources` and
    writes them to SUMMARY_NAME in `out_dir`. `progress(done, total)` after each file."""
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    sources = list(dict.fromkeys(str(pathlib.Path(s).resolve()) for s in sources))
    names = [pathlib.Path(s).name for s in sources]
    clash = sorted({n for n in names if names.count(n) > 1})
    if clash:
        raise ValueError(f"inputs share the output name {clash[0]}; reprocess them into separate folders")
    settings = list(settings)
    if scheduler:
        rows = _cluster(sources, str(out_dir.resolve()), settings, scheduler)
    elif (workers or os.cpu_count() or 1) == 1:
        rows = (reprocess_file(s, out_dir, settings) for s in sources)
    else:
        rows = _local(sources, out_dir, settings, min(workers or os.cpu_count(), len(sources)) or 1)
    done = {}
    for row in rows:
        done[row["file"]] = row
        if progress:
            progress(len(done), len(sources))
    ordered = [done[s] for s in sources]
    with open(out_dir / SUMMARY_NAME, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=SUMMARY_FIELDS)
        writer.writeheader()
        writer.writerows(ordered)
    return ordered
