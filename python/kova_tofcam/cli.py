"""kova-tofcam: look at, configure, capture from and serve a kova310/kova320 camera."""
import argparse
import logging
import os
import pathlib
import shutil
import signal
import sys
import threading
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


class Terminated(Exception):
    """SIGTERM, taken like Ctrl-C so that files are finished before the exit."""


def _missing(available, what):
    return "" if available else f" ({what} not available in this build)"


class Progress:
    """A progress bar on a terminal; elsewhere (a log file, a pipe) a plain line at
    every tenth, without carriage returns."""

    def __init__(self, total, unit, quiet=False, stream=None):
        self.total, self.unit, self.quiet = total, unit, quiet
        self.stream = stream or sys.stderr
        self.bar, self.tenth = None, -1
        if not quiet and self.stream.isatty():
            from tqdm import tqdm
            fmt = "{l_bar}{bar}| {n:.1f}/{total:.1f} " + unit if isinstance(total, float) else None
            # A terminal that reports no size (a bare pty) would get an empty bar.
            self.bar = tqdm(total=total, unit=" " + unit, file=self.stream, bar_format=fmt, leave=True,
                            ncols=shutil.get_terminal_size().columns, nrows=shutil.get_terminal_size().lines)

    def update(self, done):
        if self.quiet:
            return
        if self.bar is not None:
            self.bar.update(done - self.bar.n)
            return
        tenth = int(10 * done / max(self.total, 1e-9))
        if tenth != self.tenth:
            self.tenth = tenth
            shown = f"{done:.1f}/{self.total:.1f}" if isinstance(self.total, float) else f"{done}/{self.total}"
            print(f"{shown} {self.unit}", file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _folder(option, text):
    """An existing or new writable folder, or UsageError naming what is wrong with it."""
    path = pathlib.Path(text)
    if path.exists() and not path.is_dir():
        raise UsageError(f"{option} {text}: not a folder")
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"{option} {text}: cannot create the folder ({error.strerror})") from None
    if not os.access(path, os.W_OK | os.X_OK):
        raise UsageError(f"{option} {text}: the folder is not writable")
    return path


def _new_stem(folder, name):
    """`folder/name`, or `folder/name-2` and so on when an earlier capture wrote files
    of that name: captures add to a folder, never overwrite it."""
    taken = {p.name.split("_")[0].split(".")[0] for p in folder.glob(name + "*")}
    stem, k = name, 1
    while stem in taken:
        k += 1
        stem = f"{name}-{k}"
    return folder / stem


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
        unit = f" {control.unit}" if control.unit else ""
        span = "" if control.kind != "slider" else f"[{control.minimum}..{control.maximum}]{unit}"
        if control.calibrated:
            span += f" calibrated {', '.join(str(f) for f in control.calibrated)}"
        print(f"  {control.name:<36}{f'{shown}{unit}':<14}{span:<24} {control.description}".rstrip(), file=out)


def _select_mode(cam, mode):
    if mode is not None and ctl.current_mode(cam) != mode:
        ctl.apply(cam, ctl.ALL[native.TOFControl.ACQUISITION_MODE], mode.value)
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
        ctl.apply(cam, control, value)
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
    folder = _folder("--out", args.out)
    written = []
    progress = Progress(args.count, "frames", args.quiet)
    cam.startStream()
    try:
        for i in range(args.count):
            frame = cam.captureFrame()
            number = frame.getMetadata().frameNumber
            stem = _new_stem(folder, f"frame{number:06d}")
            written += save_frame(frame, mode, stem, args.format, args.range, names, args.colour_bar)
            progress.update(i + 1)
    finally:
        progress.close()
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
    path = _record_path(args.file, args.force)
    if args.mode is not None:
        _select_mode(cam, args.mode)
    recorder = native.Recorder(cam.native, str(path), processed=args.processed, compression=args.compression)
    progress = Progress(float(args.seconds), "s", args.quiet)
    stopped = None
    with recorder:
        cam.startStream()
        start = time.monotonic()
        try:
            while (elapsed := time.monotonic() - start) < args.seconds:
                try:
                    cam.captureFrame()
                except RuntimeError:
                    pass  # a late frame is the recorder's to count
                progress.update(min(elapsed, args.seconds))
            progress.update(float(args.seconds))
        except (KeyboardInterrupt, Terminated) as signalled:
            stopped = signalled  # the recording so far is finished like a full one
        finally:
            elapsed = args.seconds if stopped is None else min(time.monotonic() - start, args.seconds)
            progress.close()
            cam.stopStream()
    counters = ", ".join(f"{k} {v}" for k, v in _counters(recorder).items())
    size = path.stat().st_size if path.exists() else 0
    print(f"recorded {round(elapsed, 1):g} s to {path} ({size / 1e6:.1f} MB){'; ' + counters if counters else ''}"
          f"{'; stopped early' if stopped else ''}", file=out)
    if stopped is not None:
        raise stopped
    return 0


def _record_path(text, force):
    path = pathlib.Path(text)
    if path.is_dir():
        raise UsageError(f"{text} is a folder; record needs a file name")
    if path.exists() and not force:
        raise UsageError(f"{text} exists; --force overwrites it")
    if not path.parent.is_dir():
        raise UsageError(f"{text}: no folder {path.parent}")
    if not os.access(path.parent, os.W_OK | os.X_OK):
        raise UsageError(f"{text}: the folder {path.parent} is not writable")
    return path


def _end_of_recording():
    """The exception a replay raises when it has delivered its last set."""
    return getattr(getattr(native, "replay", None), "EndOfRecording", ())


def cmd_replay(cam, args, out):
    frames = 0
    start = time.monotonic()
    progress = Progress(args.count, "frames", args.quiet or args.count == 0)
    player = cam.player
    cam.startStream()
    try:
        while args.count == 0 or frames < args.count:
            # A recording of several modes plays every set: the camera follows it.
            if player is not None and player.position < player.frame_sets:
                _select_mode(cam, player.next_mode)
            try:
                cam.captureFrame()
            except _end_of_recording():
                break
            frames += 1
            progress.update(frames)
    finally:
        progress.close()
        cam.stopStream()
    seconds = time.monotonic() - start
    print(f"replayed {frames} frames in {seconds:.1f} s from {args.replay}", file=out)
    return 0


def cmd_reprocess(args, out):
    from . import reprocess
    settings = reprocess.parse_settings(args.set)
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be at least 1")
    bar = Progress(len(args.inputs), "files", args.quiet)
    try:
        rows = reprocess.run(args.inputs, args.out, settings, workers=args.workers, scheduler=args.scheduler,
                             progress=lambda done, total: bar.update(done))
    finally:
        bar.close()
    print(f"{'file':<40} {'status':<8} {'sets':>6} {'frames':>7} {'valid':>6} {'seconds':>8}  reason", file=out)
    for row in rows:
        share = f"{row['valid_share']:.3f}" if row["valid_share"] != "" else "-"
        print(f"{pathlib.Path(row['file']).name:<40} {row['status']:<8} {row['sets']:>6} {row['frames']:>7} "
              f"{share:>6} {row['seconds']:>8.2f}  {row['reason']}", file=out)
    print(f"summary: {pathlib.Path(args.out) / reprocess.SUMMARY_NAME}", file=out)
    return 1 if any(row["status"] == "failed" for row in rows) else 0


def cmd_view(cam, args, out):
    from .viewer.server import serve
    record_dir = _folder("--record-dir", args.record_dir).resolve() if args.record_dir else None
    return serve(cam, host=args.host, port=args.port, record_dir=record_dir, out=out)


# --- parser ----------------------------------------------------------------------

class Parser(argparse.ArgumentParser):
    """Bad arguments in one line, as every other error."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


MODE_HELP = f"acquisition mode: {', '.join(m.name for m in M)} (default: the camera's current mode)"


def build_parser():
    common = Parser(add_help=False)
    common.add_argument("--virtual", action="store_true",
                        help="run on the virtual camera with a built-in demo scene (default: the real camera)")
    common.add_argument("--model", choices=["kova320", "kova310"], default="kova320",
                        help="chip of the virtual camera (default kova320)")
    common.add_argument("--replay", metavar="FILE",
                        help="run on a recording (MCAP) instead of a camera (default: the camera)"
                        + _missing(has_replay(), "replay"))
    common.add_argument("--realtime", action="store_true",
                        help="with a recording: keep its recorded frame spacing (default: every recorded set "
                             "once, as fast as the command takes them; view always keeps the spacing)")
    common.add_argument("--log-level", choices=["error", "warning", "info", "debug", "off"], default="warning",
                        help="library messages on stderr from this level on (default warning)")

    parser = Parser(prog=PROG, description=__doc__)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    p = sub.add_parser("info", parents=[common], help="chip, driver, calibration, temperature and every control")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("capture", parents=[common], help="frames to PNG, NPY or PLY files")
    p.add_argument("--mode", type=_mode, default=None, help=MODE_HELP)
    p.add_argument("--count", type=int, default=1, help="number of frames (default 1)")
    p.add_argument("--out", default="capture",
                   help="output folder, created if needed; files of earlier captures are kept (default ./capture)")
    p.add_argument("--format", choices=["png", "npy", "ply"], default="png",
                   help="colour-mapped PNG, raw NPY arrays or PLY point clouds (default png)" + _missing(has_ply(), "PLY"))
    p.add_argument("--images", metavar="LIST",
                   help="images of each frame to write, comma-separated (distance, amplitude, grayscale, "
                        "dcs0..dcs3) or all; default: PNG the main one (distance, grayscale or dcs0), NPY all")
    p.add_argument("--range", type=int, nargs=2, metavar=("MIN", "MAX"),
                   help="distance range of the PNG colour map in mm, MIN < MAX "
                        "(default: 1st to 99th percentile of the frame)")
    p.add_argument("--colour-bar", action="store_true",
                   help="add a labelled colour bar below each PNG image (default: the image alone)")
    p.add_argument("--quiet", action="store_true", help="no progress output (default: shown)")
    p.set_defaults(run=cmd_capture)

    p = sub.add_parser("controls", parents=[common], help="list, get or set controls")
    p.add_argument("action", choices=["list", "get", "set"],
                   help="list every control of the mode, get one or set one")
    p.add_argument("name", nargs="?", help="control name as the enum spells it, e.g. EXPOSURE_US")
    p.add_argument("value", nargs="?",
                   help="value to set, in the control's unit as `list` shows it (µs, Hz, mm, %%)")
    p.add_argument("--mode", type=_mode, default=None, help="acquisition mode to switch to first; " + MODE_HELP)
    p.set_defaults(run=cmd_controls)
    p.epilog = ("set opens the camera, sets the value, prints what the camera reports back and closes "
                "it again; whatever the library itself holds starts from its default at the next open. "
                "To try settings on live images, use kova-tofcam view.")

    p = sub.add_parser("record", parents=[common],
                       help="record frames to a file" + _missing(has_recording(), "recording"))
    p.add_argument("file", help="the MCAP file to write; an existing one is refused without --force")
    p.add_argument("--seconds", type=float, default=5.0,
                   help="how long to record, in seconds (default 5); Ctrl-C or SIGTERM stop early "
                        "and keep a complete file")
    p.add_argument("--processed", action="store_true",
                   help="also record the processed images (distance, amplitude, ...) beside the raw DCS sets, "
                        "which are always recorded (default: raw sets only)")
    p.add_argument("--compression", choices=["none", "zstd"], default="none",
                   help="chunk compression: zstd makes files smaller for some CPU (default none)")
    p.add_argument("--mode", type=_mode, default=None, help=MODE_HELP)
    p.add_argument("--force", action="store_true", help="overwrite an existing file (default: refuse)")
    p.add_argument("--quiet", action="store_true", help="no progress output (default: shown)")
    p.set_defaults(run=cmd_record)

    p = sub.add_parser("replay", parents=[common],
                       help="play a recording back" + _missing(has_replay(), "replay"))
    p.add_argument("file", help="the recording")
    p.add_argument("--count", type=int, default=0, help="stop after this many frames (default 0: all)")
    p.add_argument("--quiet", action="store_true", help="no progress output (default: shown)")
    p.set_defaults(run=cmd_replay)

    p = sub.add_parser("reprocess", help="process raw recordings again with other settings, one output per input"
                       + _missing(has_replay() and has_recording(), "replay"))
    p.add_argument("inputs", nargs="+", metavar="IN.mcap", help="raw recordings")
    p.add_argument("--out", required=True, metavar="DIR",
                   help="folder for the outputs (same names) and reprocess-summary.csv (required, no default)")
    p.add_argument("--set", action="append", metavar="NAME=VALUE",
                   help="a control for the replay, e.g. MEDIAN_FILTER_ENABLE=1 (repeatable; default: the recorded "
                        "settings)")
    p.add_argument("--workers", type=int, help="worker processes (default: one per core)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on an existing Dask distributed cluster, e.g. tcp://HOST:8786 "
                        "(needs pip install kova-tofcam[cluster]; default: local worker processes)")
    p.add_argument("--quiet", action="store_true", help="no progress bar (default: a bar on a terminal)")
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
                   help="folder for recordings started in the browser (default: no record button)"
                   + _missing(has_recording(), "recording"))
    p.set_defaults(run=cmd_view)
    p.epilog = ("3D view: " + ("on" if has_point_clouds() else "not available in this build")
                + "; record button: " + ("with --record-dir" if has_recording() else "not available in this build"))
    return parser


def _setup_logging(level):
    logger = native.logger
    logger.propagate = False
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
    # Warnings and errors always reach the logger: refusals quote them whatever is shown.
    threshold = logging.CRITICAL + 1 if level == "off" else getattr(logging, level.upper())
    logger.setLevel(min(threshold, logging.WARNING))
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("kova: %(levelname)s %(message)s"))
    handler.setLevel(threshold)
    logger.addHandler(handler)
    # At the default level the last line says what went wrong; asked for more, the log shows it too.
    errors = _MainThreadErrors()
    for old in [f for f in logger.filters if isinstance(f, _MainThreadErrors)]:
        logger.removeFilter(old)
    logger.addFilter(errors)
    if level == "warning":
        handler.addFilter(errors.hide)
    return errors


def _check_arguments(args):
    """What can be refused before a camera is opened."""
    if args.replay and args.virtual:
        raise UsageError("--virtual and --replay exclude each other")
    if args.command == "controls" and args.action == "set":
        ctl.control_from_text(args.name).check(args.value)
    elif args.command == "controls" and args.action == "get":
        ctl.control_from_text(args.name)
    if getattr(args, "range", None) is not None:
        lo, hi = args.range
        if not 0 <= lo < hi:
            raise UsageError(f"--range {lo} {hi}: needs 0 <= MIN < MAX (in mm)")
    if args.command == "record":
        _record_path(args.file, args.force)
    if args.replay:
        path = pathlib.Path(args.replay)
        if path.exists() and not path.is_file():
            raise UsageError(f"{args.replay} is not a file; a recording is an MCAP file")


class _MainThreadErrors(logging.Filter):
    """Collects the library's errors of the main thread, for the one line that ends a
    failed run; as a handler's filter, keeps them off stderr."""

    def __init__(self):
        super().__init__()
        self.thread = threading.get_ident()
        self.errors = []

    def _mine(self, record):
        return record.levelno >= logging.ERROR and record.thread == self.thread

    def filter(self, record):
        if self._mine(record) and len(self.errors) < 8:
            self.errors.append(ctl.readable(record.getMessage()))
        return True

    def hide(self, record):
        return not self._mine(record)


def _failure(error, errors):
    """One line for a failed library call, with the reason the library logged."""
    text = ctl.readable(str(error))
    if errors and not isinstance(error, ctl.Refused) and not any(e in text for e in errors):
        text = f"{text}: {errors[0]}"
    return f"{PROG}: {text}"


def _on_sigterm(signum, frame):
    raise Terminated()


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = build_parser()
    args = parser.parse_args(argv)
    errors = _setup_logging(args.log_level)
    if args.command == "replay":
        args.replay = args.file
    if args.command == "controls":
        if args.action in ("get", "set") and not args.name:
            parser.error(f"controls {args.action} needs a control name")
        if args.action == "set" and args.value is None:
            parser.error("controls set needs a value")
    if args.command == "capture" and args.count < 1:
        parser.error("--count must be at least 1")
    if args.command == "replay" and args.count < 0:
        parser.error("--count must be 0 (all) or more")
    if args.command == "record" and not 0 < args.seconds < float("inf"):
        parser.error("--seconds must be above 0")
    if args.command == "view" and not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    previous = signal.getsignal(signal.SIGTERM)
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, _on_sigterm)
    try:
        if args.command == "reprocess":
            return args.run(args, out)
        _check_arguments(args)
        with open_camera(model=args.model if args.virtual else None, replay=args.replay,
                         loop=args.command == "view", realtime=args.realtime or args.command == "view") as cam:
            return args.run(cam, args, out)
    except (NoCamera, UsageError, ValueError) as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 2
    except RuntimeError as error:
        print(_failure(error, errors.errors), file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (`| head`): no traceback, and none at exit either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        print(f"{PROG}: {where}{error.strerror or error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except Terminated:
        return 143
    finally:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGTERM, previous)
