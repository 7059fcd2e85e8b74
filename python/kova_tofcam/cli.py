"""kova-tofcam: look at, configure, capture from and serve a kova310/kova320 camera."""
import argparse
import logging
import os
import pathlib
import sys
import time

import kova_tofcam_native as native

from . import __version__, has_ply, has_point_clouds, has_recording, has_replay
from . import controls as ctl
from .images import MAIN_IMAGE, save_frame
from .session import NoCamera, open_camera

PROG = "kova-tofcam"
M = native.AcquisitionMode


class UsageError(Exception):
    pass


def _missing(available, what):
    return "" if available else f" ({what} not available in this build)"


def _progress(done, total, width=30, stream=sys.stderr):
    filled = width * done // max(total, 1)
    stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total}")
    if done >= total:
        stream.write("\n")
    stream.flush()


def _mode(text):
    try:
        return ctl.mode_from_text(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


# --- subcommands -----------------------------------------------------------------

def cmd_info(cam, args, out):
    rows = [("source", cam.source), ("library", __version__)]
    info = cam.getCameraInfo() if hasattr(cam.native, "getCameraInfo") else None
    if info is not None:
        rows[:0] = [("chip", f"{info.model} ({info.videoDevice})")]
        rows.append(("driver", info.driverVersion or "not loaded"))
        if info.calibrationDir:
            mhz = ", ".join(f"{f / 1e6:g}" for f in info.calibratedFrequencies)
            rows.append(("calibration", f"{info.calibrationDir} ({mhz} MHz)"))
        else:
            rows.append(("calibration", "none (uncompensated)"))
    if hasattr(cam.native, "getLensCalibration"):
        try:
            lens = cam.getLensCalibration()
        except RuntimeError as error:
            lens = f"none ({error})"
        rows.append(("lens", _describe(lens)))
    else:
        rows.append(("lens", "not available in this build"))
    if info is not None:
        temperature = f"{info.temperature:.1f} °C" if info.hasTemperatureSensor else "no sensor (25.0 °C assumed)"
        rows.append(("temperature", temperature))
    mode = ctl.current_mode(cam)
    for key, value in rows:
        print(f"{key:<13}{value}", file=out)
    print(f"controls ({mode.name}):", file=out)
    _print_controls(ctl.read_all(cam, mode), out)
    return 0


def _describe(value):
    """A record as `name=value` pairs of its public fields, anything else as text."""
    if value is None:
        return "none"
    if isinstance(value, str):
        return value
    fields = []
    for name in dir(value):
        if name.startswith("_"):
            continue
        try:
            field = getattr(value, name)
        except Exception:  # a property may refuse
            continue
        if not callable(field):
            fields.append(f"{name}={field:g}" if isinstance(field, float) else f"{name}={field}")
    return " ".join(fields) if fields else str(value)


def _print_controls(values, out):
    for control, value in values:
        shown = M(value).name if control.control is native.TOFControl.ACQUISITION_MODE else value
        span = "" if control.kind == "menu" else f"  [{control.minimum}..{control.maximum}]"
        unit = f" {control.unit}" if control.unit else ""
        print(f"  {control.name:<36}{shown}{unit}{span}", file=out)


def _select_mode(cam, mode):
    if mode is not None and ctl.current_mode(cam) != mode:
        cam.setControl(native.TOFControl.ACQUISITION_MODE, mode)
    return ctl.current_mode(cam)


def cmd_controls(cam, args, out):
    mode = _select_mode(cam, args.mode)
    if args.action == "list":
        print(f"controls ({mode.name}):", file=out)
        _print_controls(ctl.read_all(cam, mode), out)
        return 0
    control = ctl.control_from_text(args.name)
    if control.control not in ctl.BY_MODE[mode]:
        raise UsageError(f"{control.name} is not a control of {mode.name} mode; "
                         f"it belongs to {', '.join(m.name for m, cs in ctl.BY_MODE.items() if control.control in cs)}")
    if args.action == "set":
        value = control.check(args.value)
        cam.setControl(control.control, value)
        if control.control is native.TOFControl.ACQUISITION_MODE:
            mode = M(value)
    value = cam.getControl(control.control)
    shown = M(value).name if control.kind == "menu" else value
    print(f"{control.name} = {shown}", file=out)
    return 0


def cmd_capture(cam, args, out):
    if args.format == "ply" and not has_ply():
        raise UsageError("--format ply needs point clouds, which this build of kova_tofcam_native lacks")
    mode = _select_mode(cam, args.mode)
    names = _image_names(args.images, args.format, mode)
    folder = pathlib.Path(args.out)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    cam.startStream()
    try:
        for i in range(args.count):
            frame = cam.captureFrame()
            number = frame.getMetadata().frameNumber
            written += save_frame(frame, mode, folder / f"frame{number:06d}", args.format, args.range, names)
            if not args.quiet:
                _progress(i + 1, args.count)
    finally:
        cam.stopStream()
    print(f"{len(written)} files from {args.count} {mode.name} frames in {folder.resolve()}", file=out)
    return 0


IMAGES = {M.DIST_AMP: ["distance", "amplitude"], M.DIST_AMP_HDR: ["distance", "amplitude"],
          M.GRAYSCALE: ["grayscale"], M.DCS4: ["dcs0", "dcs1", "dcs2", "dcs3"]}


def _image_names(text, fmt, mode):
    """The images to write: PNG the mode's main one, NPY all of them, unless told."""
    if text is None:
        return [MAIN_IMAGE[mode]] if fmt == "png" else None
    if text == "all":
        return None
    names = [n.strip().lower() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in IMAGES[mode]]
    if unknown or not names:
        raise UsageError(f"--images {text!r}: {mode.name} frames hold {', '.join(IMAGES[mode])} (or all)")
    return names


def _counters(recorder):
    found = {}
    for name in dir(recorder):
        if name.startswith("_"):
            continue
        try:
            value = getattr(recorder, name)
        except Exception:  # a property may refuse outside a recording
            continue
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            found[name] = value
    return found


def cmd_record(cam, args, out):
    if not has_recording():
        raise UsageError("recording is not available in this build of kova_tofcam_native")
    path = pathlib.Path(args.file)
    if args.mode is not None:
        _select_mode(cam, args.mode)
    recorder = native.Recorder(cam.native, str(path), processed=args.processed, compression=args.compression)
    ticks = max(1, int(args.seconds * 10))
    with recorder:
        cam.startStream()
        try:
            start = time.monotonic()
            shown = 0
            while (elapsed := time.monotonic() - start) < args.seconds:
                try:
                    cam.captureFrame()
                except RuntimeError:
                    pass  # a late frame is the recorder's to count
                now = min(ticks, int(elapsed * 10))
                if now != shown and not args.quiet:
                    _progress(now, ticks)
                    shown = now
            if not args.quiet:
                _progress(ticks, ticks)
        finally:
            cam.stopStream()
    counters = ", ".join(f"{k} {v}" for k, v in _counters(recorder).items())
    size = path.stat().st_size if path.exists() else 0
    print(f"recorded {args.seconds:g} s to {path} ({size / 1e6:.1f} MB){'; ' + counters if counters else ''}",
          file=out)
    return 0


def _end_of_recording():
    """The exception a replay raises when it has delivered its last set."""
    return getattr(getattr(native, "replay", None), "EndOfRecording", ())


def cmd_replay(cam, args, out):
    frames = 0
    start = time.monotonic()
    player = cam.player
    cam.startStream()
    try:
        while args.count == 0 or frames < args.count:
            # A recording of several modes plays every set: the camera follows it.
            if player is not None and player.position < player.frame_sets:
                _select_mode(cam, player.next_mode)
            try:
                frame = cam.captureFrame()
            except _end_of_recording():
                break
            frames += 1
            if not args.quiet and frames % 10 == 0:
                sys.stderr.write(f"\rframe {frame.getMetadata().frameNumber}")
                sys.stderr.flush()
    finally:
        cam.stopStream()
    seconds = time.monotonic() - start
    if not args.quiet:
        sys.stderr.write("\n")
    print(f"replayed {frames} frames in {seconds:.1f} s from {args.replay}", file=out)
    return 0


def cmd_reprocess(args, out):
    from . import reprocess
    settings = reprocess.parse_settings(args.set)
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be at least 1")
    bar = None if args.quiet or not sys.stderr.isatty() else _progress
    rows = reprocess.run(args.inputs, args.out, settings, workers=args.workers, scheduler=args.scheduler,
                         progress=bar)
    print(f"{'file':<40} {'status':<8} {'sets':>6} {'frames':>7} {'valid':>6} {'seconds':>8}  reason", file=out)
    for row in rows:
        share = f"{row['valid_share']:.3f}" if row["valid_share"] != "" else "-"
        print(f"{pathlib.Path(row['file']).name:<40} {row['status']:<8} {row['sets']:>6} {row['frames']:>7} "
              f"{share:>6} {row['seconds']:>8.2f}  {row['reason']}", file=out)
    print(f"summary: {pathlib.Path(args.out) / reprocess.SUMMARY_NAME}", file=out)
    return 1 if any(row["status"] == "failed" for row in rows) else 0


def cmd_view(cam, args, out):
    from .viewer.server import serve
    record_dir = pathlib.Path(args.record_dir).resolve() if args.record_dir else None
    if record_dir is not None:
        record_dir.mkdir(parents=True, exist_ok=True)
    return serve(cam, host=args.host, port=args.port, record_dir=record_dir, out=out)


# --- parser ----------------------------------------------------------------------

def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--virtual", action="store_true",
                        help="run on the virtual camera with a built-in demo scene")
    common.add_argument("--model", choices=["kova320", "kova310"], default="kova320",
                        help="chip of the virtual camera (default kova320)")
    common.add_argument("--replay", metavar="FILE",
                        help="run on a recording instead of a camera" + _missing(has_replay(), "replay"))
    common.add_argument("--realtime", action="store_true",
                        help="with a recording: keep its recorded frame spacing (default: every recorded set "
                             "once, as fast as the command takes them; view always keeps the spacing)")
    common.add_argument("--log-level", choices=["error", "warning", "info", "debug", "off"], default="warning",
                        help="library messages on stderr from this level on (default warning)")

    parser = argparse.ArgumentParser(prog=PROG, description=__doc__)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("info", parents=[common], help="chip, driver, calibration, temperature and every control")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("capture", parents=[common], help="frames to PNG, NPY or PLY files")
    p.add_argument("--mode", type=_mode, default=None, help="acquisition mode: " + ", ".join(m.name for m in M))
    p.add_argument("--count", type=int, default=1, help="number of frames (default 1)")
    p.add_argument("--out", default="capture", help="output folder (default ./capture)")
    p.add_argument("--format", choices=["png", "npy", "ply"], default="png",
                   help="colour-mapped PNG, raw NPY arrays or PLY point clouds" + _missing(has_ply(), "PLY"))
    p.add_argument("--images", metavar="LIST",
                   help="images of each frame to write, comma-separated (distance, amplitude, grayscale, "
                        "dcs0..dcs3) or all; default: PNG the main one (distance, grayscale or dcs0), NPY all")
    p.add_argument("--range", type=int, nargs=2, metavar=("MIN", "MAX"),
                   help="distance range of the PNG colour map in mm (default: from the frame)")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_capture)

    p = sub.add_parser("controls", parents=[common], help="list, get or set controls")
    p.add_argument("action", choices=["list", "get", "set"])
    p.add_argument("name", nargs="?", help="control name as the enum spells it, e.g. EXPOSURE_US")
    p.add_argument("value", nargs="?", help="value to set")
    p.add_argument("--mode", type=_mode, default=None, help="acquisition mode to switch to first")
    p.set_defaults(run=cmd_controls)
    p.epilog = ("set opens the camera, sets the value, prints what the camera reports back and closes "
                "it again; whatever the library itself holds starts from its default at the next open. "
                "To try settings on live images, use kova-tofcam view.")

    p = sub.add_parser("record", parents=[common],
                       help="record frames to a file" + _missing(has_recording(), "recording"))
    p.add_argument("file")
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--processed", action="store_true", help="record processed images instead of raw DCS")
    p.add_argument("--compression", choices=["none", "zstd"], default="none")
    p.add_argument("--mode", type=_mode, default=None)
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_record)

    p = sub.add_parser("replay", parents=[common],
                       help="play a recording back" + _missing(has_replay(), "replay"))
    p.add_argument("file", help="the recording")
    p.add_argument("--count", type=int, default=0, help="stop after this many frames (default: all)")
    p.add_argument("--quiet", action="store_true")
    p.set_defaults(run=cmd_replay)

    p = sub.add_parser("reprocess", help="process raw recordings again with other settings, one output per input"
                       + _missing(has_replay() and has_recording(), "replay"))
    p.add_argument("inputs", nargs="+", metavar="IN.mcap", help="raw recordings")
    p.add_argument("--out", required=True, metavar="DIR",
                   help="folder for the outputs (same names) and reprocess-summary.csv")
    p.add_argument("--set", action="append", metavar="NAME=VALUE",
                   help="a control for the replay, e.g. MEDIAN_FILTER_ENABLE=1 (repeatable)")
    p.add_argument("--workers", type=int, help="worker processes (default: one per core)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on an existing Dask distributed cluster, e.g. tcp://HOST:8786 "
                        "(needs pip install kova-tofcam[cluster])")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.add_argument("--log-level", choices=["error", "warning", "info", "debug", "off"], default="warning",
                   help="library messages on stderr from this level on (default warning)")
    p.set_defaults(run=cmd_reprocess)
    p.epilog = ("Outputs keep the raw sets and add the processed topics of this run, stamped with the recording's "
                "times: the same input and settings give the same file on any worker. A finished output is "
                "skipped on a rerun; an unfinished one never has its final name.")

    p = sub.add_parser("view", parents=[common], help="live web viewer")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1; any other needs the printed token)")
    p.add_argument("--port", type=int, default=8080, help="port (default 8080; 0 picks a free one)")
    p.add_argument("--record-dir", metavar="DIR",
                   help="folder for recordings started in the browser" + _missing(has_recording(), "recording"))
    p.set_defaults(run=cmd_view)
    p.epilog = ("3D view: " + ("on" if has_point_clouds() else "not available in this build")
                + "; record button: " + ("with --record-dir" if has_recording() else "not available in this build"))
    return parser


def _setup_logging(level):
    logger = native.logger
    logger.propagate = False
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
    if level == "off":
        logger.addHandler(logging.NullHandler())
        logger.setLevel(logging.CRITICAL + 1)
        return
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("kova: %(levelname)s %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(getattr(logging, level.upper()))


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = build_parser()
    args = parser.parse_args(argv)
    _setup_logging(args.log_level)
    if args.command == "replay":
        args.replay = args.file
    if args.command == "controls":
        if args.action in ("get", "set") and not args.name:
            parser.error(f"controls {args.action} needs a control name")
        if args.action == "set" and args.value is None:
            parser.error("controls set needs a value")
    if args.command == "capture" and args.count < 1:
        parser.error("--count must be at least 1")
    if args.command == "record" and not args.seconds > 0:
        parser.error("--seconds must be above 0")
    if args.command == "view" and not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    try:
        if args.command == "reprocess":
            return args.run(args, out)
        if args.replay and args.virtual:
            raise UsageError("--virtual and --replay exclude each other")
        if args.command == "controls" and args.action == "set":
            ctl.control_from_text(args.name).check(args.value)  # refused before a camera is touched
        elif args.command == "controls" and args.action == "get":
            ctl.control_from_text(args.name)
        with open_camera(model=args.model if args.virtual else None, replay=args.replay,
                         loop=args.command == "view", realtime=args.realtime or args.command == "view") as cam:
            return args.run(cam, args, out)
    except (NoCamera, UsageError, ValueError) as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    except RuntimeError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`| head`): no traceback, and none at exit either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
