"""The viewer's server: HTTP for the page and a WebSocket per browser on one port.

One thread owns the camera: it captures, runs the browsers' requests between frames
and hands each frame, encoded once, to every browser. A browser keeps only the newest
frame waiting, so a slow or closed one never holds up the camera or the others.
"""
import asyncio
import collections
import datetime
import fcntl
import hmac
import ipaddress
import json
import pathlib
import queue
import secrets
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
import concurrent.futures
from concurrent.futures import Future

import numpy as np
from websockets.asyncio.server import serve as ws_serve
from websockets.datastructures import Headers
from websockets.http11 import Response
from websockets.protocol import State

import kova_tofcam_native as native

from .. import __version__, has_ply, has_point_clouds, has_recording
from .. import controls as ctl
from ..images import COLOUR_LUT, ERROR_COLOUR, ERROR_COLOURS, GRAY_LUT, encode_png, images_of, png_name

STATIC = pathlib.Path(__file__).with_name("static")
# The only files served; a request names one of these, never a path.
ASSETS = {"viewer.js": "text/javascript", "viewer.css": "text/css", "points.js": "text/javascript"}
LOOPBACK = {"127.0.0.1", "::1", "localhost"}
MAX_BROWSERS = 16
# Modes whose frames hold distance, and so points.
DISTANCE_MODES = (ctl.M.DIST_AMP, ctl.M.DIST_AMP_HDR)
# Room in each frame's header for the time it waited on the server, filled in as it is sent.
AGE_FIELD = b'"age":"        "'


def is_loopback(host):
    if host in LOOPBACK:
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def interface_addresses(family=socket.AF_INET):
    """This machine's addresses other than loopback (and IPv6 link-local, which needs a
    zone in a URL), as text."""
    found = []
    if family == socket.AF_INET:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _, name in socket.if_nameindex():
                try:
                    answer = fcntl.ioctl(s.fileno(), 0x8915, struct.pack("256s", name.encode()[:15]))  # SIOCGIFADDR
                except OSError:
                    continue  # no IPv4 address on this interface
                found.append(socket.inet_ntoa(answer[20:24]))
    else:
        try:
            with open("/proc/net/if_inet6") as table:
                for line in table:
                    found.append(str(ipaddress.IPv6Address(bytes.fromhex(line.split()[0]))))
        except OSError:
            pass
    kept = []
    for text in found:
        address = ipaddress.ip_address(text)
        if not (address.is_loopback or address.is_link_local or address.is_unspecified) and text not in kept:
            kept.append(text)
    return kept


def encode_frame(header, arrays):
    """[u32 header length][JSON header, padded to 4 bytes][arrays, each 4-byte aligned]."""
    parts, offset, entries = [], 0, []
    for name, array in arrays:
        data = np.ascontiguousarray(array)
        entries.append({"name": name, "offset": offset, "dtype": data.dtype.str, "shape": list(data.shape)})
        parts.append(data.tobytes())
        pad = -len(parts[-1]) % 4
        parts.append(b"\0" * pad)
        offset += len(parts[-2]) + pad
    header = dict(header, arrays=entries, age=" " * 8)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-(4 + len(text)) % 4)
    return struct.pack("<I", len(text)) + text + b"".join(parts)


class Capture:
    """The thread that owns the camera."""

    def __init__(self, cam, record_dir=None):
        self.cam = cam
        self.record_dir = record_dir
        self.commands = queue.Queue()
        self.stopping = threading.Event()
        self.listeners = []  # callables taking (packet bytes)
        self.want_points = 0
        self.latest = None  # (frame, mode)
        self.frames = 0
        self.failures = 0
        self.temperature = None
        self.times = collections.deque(maxlen=60)
        self.recorder = None
        self.recording_path = None
        self.recording_started = None
        self.notify = None  # callable taking a JSON message for every browser
        self.player = getattr(cam, "player", None)  # the recording behind a replay, else None
        self.playing = True
        self.steps = 0  # sets to show while the replay is paused
        self.set_index = None  # the recorded set of the newest frame
        self.mode = ctl.current_mode(cam)
        self.calibrated = ctl.calibrated_frequencies(cam)
        self.defaults = {}  # control name: the value the camera had before anyone changed it
        self._learn_defaults()
        self.thread = threading.Thread(target=self._run, name="kova-capture", daemon=True)

    # --- run on the capture thread ---------------------------------------------
    def _run(self):
        try:
            self._capture()
        except Exception as error:  # reported; the server goes on answering without frames
            print(f"kova-tofcam: capture stopped: {error!r}", file=sys.stderr)
        finally:
            self._run_commands()

    def _capture(self):
        next_temperature = next_recording_note = 0.0
        read_temperature = hasattr(self.cam.native, "getTemperature")
        try:
            self.cam.startStream()
        except RuntimeError as error:
            print(f"kova-tofcam: {error}", file=sys.stderr)
        while not self.stopping.is_set():
            self._run_commands()
            if self.player is not None and not self.playing:
                if not self.steps:
                    self.stopping.wait(0.02)
                    continue
                self.steps -= 1
            set_index = self._next_set()
            try:
                frame = self.cam.captureFrame()
            except RuntimeError:
                self.failures += 1
                self.stopping.wait(0.05)
                continue
            now = time.monotonic()
            self.frames += 1
            self.times.append(now)
            self.latest = (frame, self.mode)
            self.set_index = set_index
            if self.recorder is not None and now >= next_recording_note and self.notify is not None:
                next_recording_note = now + 0.5
                self.notify({"type": "recording", "recording": self.recording_state()})
            if now >= next_temperature and read_temperature:
                next_temperature = now + 1.0
                try:
                    self.temperature = self.cam.getTemperature()
                except RuntimeError:
                    # Said once in the log; a chip without a sensor is not asked every second.
                    self.temperature, read_temperature = None, False
            if self.listeners:
                try:
                    packet = self._packet(frame, self.mode)
                except RuntimeError:  # an image the frame lacks after all
                    self.failures += 1
                    continue
                for listener in list(self.listeners):
                    listener(packet, now)
        self._stop_recording()
        try:
            self.cam.stopStream()
        except RuntimeError:
            pass

    def _run_commands(self):
        while True:
            try:
                call, future = self.commands.get_nowait()
            except queue.Empty:
                return
            if future.set_running_or_notify_cancel():
                try:
                    future.set_result(call())
                except BaseException as error:  # handed to the waiting request
                    future.set_exception(error)

    def _packet(self, frame, mode):
        meta = frame.getMetadata()
        header = {"frame": meta.frameNumber, "timestamp": meta.timestamp, "mode": mode.name,
                  "width": frame.width, "height": frame.height, "fps": round(self.fps(), 2),
                  "temperature": self.temperature}
        if self.player is not None:
            header["set"] = self.set_index
        arrays = images_of(frame, mode)
        if self.want_points and has_point_clouds() and mode in (ctl.M.DIST_AMP, ctl.M.DIST_AMP_HDR):
            try:
                arrays.append(("points", frame.getPointCloud(validOnly=False).astype(np.float32, copy=False)))
            except RuntimeError:
                pass
        return encode_frame(header, arrays)

    def _next_set(self):
        """The recorded set the next capture delivers; None without a replay."""
        if self.player is None:
            return None
        position = self.player.position
        # At the end a looping replay starts over.
        return position if position < self.player.frame_sets else 0

    def replay_state(self):
        if self.player is None:
            return None
        return {"playing": self.playing, "sets": self.player.frame_sets, "set": self.set_index}

    def transport(self, play=None, step=False, seek=None):
        """Plays or pauses a replay, shows one more set, or makes set `seek` the next one
        (and shows it when paused)."""
        if self.player is None:
            raise ValueError("only a replay has a transport")
        if seek is not None:
            if isinstance(seek, bool) or not isinstance(seek, int):
                raise ValueError(f"seek takes a set number, got {seek!r}")
            if not 0 <= seek < self.player.frame_sets:
                raise ValueError(f"set {seek} is outside the recording's 0 to {self.player.frame_sets - 1}")
            self.player.seek(seek)
            self.steps = 0 if self.playing else 1
        if play is not None and bool(play) != self.playing:
            self.playing = bool(play)
            self.steps = 0
            if self.playing and self.player.position < self.player.frame_sets:
                # Paced from here on, not from before the pause.
                self.player.seek(self.player.position)
        if step and not self.playing:
            self.steps += 1
        return self.state()

    # --- any thread ---------------------------------------------------------------
    def call(self, fn, timeout=10.0):
        """Runs `fn` on the capture thread between two frames; returns its result."""
        if threading.current_thread() is self.thread or not self.thread.is_alive():
            with self.cam.lock:
                return fn()
        future = Future()
        self.commands.put((fn, future))
        return future.result(timeout)

    def fps(self):
        if len(self.times) < 2:
            return 0.0
        return (len(self.times) - 1) / max(self.times[-1] - self.times[0], 1e-9)

    def _learn_defaults(self):
        """The values of the current mode's controls not seen before: what reset returns to."""
        for control, value in ctl.read_all(self.cam, self.mode):
            self.defaults.setdefault(control.name, value)

    def state(self):
        """Every control of the current mode as the camera reports it."""
        self.mode = ctl.current_mode(self.cam)
        self._learn_defaults()
        return {"type": "state", "mode": self.mode.name,
                "controls": ctl.describe_all(self.cam, self.mode, self.calibrated),
                "pointModes": [m.name for m in DISTANCE_MODES],
                "recording": self.recording_state(), "replay": self.replay_state()}

    def set_control(self, name, value):
        """Applies one control; the result says what happened, with the library's reason
        or warnings, and the state what the camera reports now."""
        result = {"name": str(name), "requested": value, "ok": False}
        try:
            control = ctl.control_from_text(name)
            if control.control not in ctl.BY_MODE[self.mode]:
                raise ValueError(f"{control.name} is not a control of {self.mode.name} mode")
            number = control.check(value)
            warnings = ctl.apply(self.cam, control, number)
            result["ok"] = True
            if warnings:
                result["warnings"] = warnings
        except ctl.Refused as error:
            result["message"] = f"refused: {error.reason}"
        except (ValueError, RuntimeError) as error:
            result["message"] = f"refused: {ctl.readable(str(error))}"
        state = self.state()
        state["result"] = result
        return state

    def reset(self):
        """Every control of the current mode back to the value it had when the viewer started."""
        refused = []
        for control, value in ctl.read_all(self.cam, self.mode):
            default = self.defaults.get(control.name)
            if control.control is ctl.C.ACQUISITION_MODE or default is None or default == value:
                continue
            try:
                ctl.apply(self.cam, control, default)
            except ctl.Refused as error:
                refused.append(f"{control.name}: {error.reason}")
        state = self.state()
        state["result"] = {"name": "reset", "ok": not refused}
        if refused:
            state["result"]["message"] = "refused: " + "; ".join(refused)
        return state

    def recording_state(self):
        if not has_recording():
            return {"available": False, "why": "recording is not available in this build"}
        if self.record_dir is None:
            return {"available": False, "why": "start the viewer with --record-dir DIR to record"}
        state = {"available": True, "on": self.recorder is not None}
        if self.recording_path is not None:
            state["file"] = self.recording_path.name
            try:
                state["bytes"] = self.recording_path.stat().st_size
            except OSError:
                state["bytes"] = 0
        if self.recorder is not None:
            state["seconds"] = round(time.monotonic() - self.recording_started, 1)
            try:
                state["dropped"] = int(self.recorder.setsDropped)
            except (AttributeError, RuntimeError):
                pass
        return state

    def _new_take(self):
        """A file name no take has had: the second, and a count within the second."""
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        path, k = self.record_dir / f"kova-{stamp}.mcap", 1
        while path.exists():
            k += 1
            path = self.record_dir / f"kova-{stamp}-{k}.mcap"
        return path

    def record(self, on):
        if on and self.recorder is None and self.recording_state()["available"]:
            path = self._new_take()
            recorder = native.Recorder(self.cam.native, str(path), processed=False, compression="none")
            recorder.start()
            self.recorder, self.recording_path = recorder, path
            self.recording_started = time.monotonic()
        elif not on:
            self._stop_recording()
        return self.state()

    def _stop_recording(self):
        if self.recorder is not None:
            try:
                self.recorder.stop()
            finally:
                self.recorder = None

    def snapshot_png(self, name, value_range=None):
        """(PNG bytes, file name) of one image of the newest frame, None without it."""
        if self.latest is None:
            return None
        frame, mode = self.latest
        number = frame.getMetadata().frameNumber
        for image_name, image in images_of(frame, mode):
            if image_name == name:
                data, (lo, hi) = encode_png(name, image, value_range, frame=number)
                return data, png_name(f"kova-{number:06d}", name, lo, hi)
        return None

    def snapshot_ply(self):
        """(PLY bytes, file name) of the newest frame; None without a frame, a text saying
        why in a mode without distance."""
        if self.latest is None:
            return None
        frame, mode = self.latest
        if mode not in DISTANCE_MODES:
            return f"{mode.name} frames hold no distance, so no points; PLY needs DIST_AMP or DIST_AMP_HDR"
        number = frame.getMetadata().frameNumber
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "snapshot.ply"
            frame.savePLY(str(path))
            return path.read_bytes(), f"kova-{number:06d}.ply"


class Client:
    """One browser: the newest frame and the newest state waiting for it, and the
    task that sends them. Anything newer replaces what was still waiting."""

    def __init__(self, ws, loop):
        self.ws = ws
        self.loop = loop
        self.frame = None
        self.state = None
        self.notes = collections.deque(maxlen=8)  # answers other than states, oldest dropped
        self.ready = asyncio.Event()
        self.sent = 0
        self.dropped = 0
        self.points = False

    def offer(self, packet, captured):
        """From the capture thread; `captured` is when captureFrame returned (monotonic)."""
        self.loop.call_soon_threadsafe(self._offer, (packet, captured))

    def _offer(self, frame):
        if self.frame is not None:
            self.dropped += 1
        self.frame = frame
        self.ready.set()

    def tell(self, message):
        """From the event loop: a JSON message; a state replaces an unsent one."""
        if message.get("type") == "state":
            # A newer state replaces one not yet sent, keeping this browser's own result.
            if "result" not in message and self.state is not None and "result" in self.state:
                message = dict(message, result=self.state["result"])
            self.state = message
        else:
            self.notes.append(json.dumps(message))
        self.ready.set()

    async def pump(self):
        while True:
            await self.ready.wait()
            self.ready.clear()
            state, self.state = self.state, None
            if state is not None:
                await self.ws.send(json.dumps(state))
            while self.notes:
                await self.ws.send(self.notes.popleft())
            frame, self.frame = self.frame, None
            if frame is not None:
                await self.ws.send(stamped(*frame))
                self.sent += 1


def stamped(packet, captured):
    """The packet with the milliseconds since its frame was captured, on the server's own
    clock: the page adds its receive-to-draw time, and no two clocks are compared."""
    age = min(max(time.monotonic() - captured, 0.0) * 1000.0, 999999.9)
    at = packet.find(AGE_FIELD, 4, 4 + struct.unpack_from("<I", packet)[0])
    if at < 0:
        return packet
    return b"".join((packet[:at], b'"age":"%8.1f"' % age, packet[at + len(AGE_FIELD):]))


def _range(query):
    """The manual colour range of a request (lo and hi), None when it asks for the automatic one."""
    if "lo" not in query and "hi" not in query:
        return None
    try:
        lo, hi = int(query.get("lo", [""])[0]), int(query.get("hi", [""])[0])
    except ValueError:
        raise ValueError("lo and hi take whole numbers") from None
    if not lo < hi:
        raise ValueError(f"the range needs lo < hi, got {lo} and {hi}")
    return lo, hi


class Viewer:
    def __init__(self, cam, host, port, record_dir=None, token=None):
        self.capture = Capture(cam, record_dir)
        self.host, self.port = host, port
        self.token = token if token is not None else (None if is_loopback(host) else secrets.token_urlsafe(18))
        self.clients = set()
        self.sockets = set()

    # --- HTTP ----------------------------------------------------------------------
    def _authorised(self, query):
        if self.token is None:
            return True
        given = query.get("token", [""])[0]
        return hmac.compare_digest(given.encode(), self.token.encode())

    @staticmethod
    def _response(status, reason, body, content_type, extra=()):
        headers = Headers([("Content-Type", content_type), ("Content-Length", str(len(body))),
                           ("Cache-Control", "no-store"), ("X-Content-Type-Options", "nosniff"), *extra])
        return Response(status, reason, headers, body)

    def _json(self, value):
        return self._response(200, "OK", json.dumps(value).encode(), "application/json")

    def _text(self, status, reason, text):
        return self._response(status, reason, text.encode(), "text/plain; charset=utf-8")

    async def process_request(self, connection, request):
        try:
            return await self._answer(connection, request)
        except RuntimeError as error:  # the camera failed the request: said, not a server error
            return self._text(503, "Service Unavailable", f"{error}\n")

    async def _answer(self, connection, request):
        url = urllib.parse.urlsplit(request.path)
        query = urllib.parse.parse_qs(url.query)
        for name in ("Host", "Origin"):
            if len(request.headers.get_all(name)) > 1:
                return self._text(400, "Bad Request", f"one {name} header, not several\n")
        if not self._authorised(query):
            return self._text(403, "Forbidden", "this viewer needs the token of the URL it printed\n")
        host = request.headers.get("Host", "")
        if self.token is None and not is_loopback(urllib.parse.urlsplit("//" + host).hostname or ""):
            # Without a token only names of this machine's loopback reach it: a page of
            # another site cannot rebind its own name to it.
            return self._text(403, "Forbidden", "this viewer answers to 127.0.0.1 and localhost only\n")
        path = url.path
        if path == "/ws":
            origin = request.headers.get("Origin")
            if origin is not None and urllib.parse.urlsplit(origin).netloc != host:
                return self._text(403, "Forbidden", "the socket takes pages of this viewer only\n")
            # Counted from the request on, so that a burst of handshakes cannot overshoot.
            self.sockets = {c for c in self.sockets if c.state is not State.CLOSED}
            if len(self.sockets) >= MAX_BROWSERS:
                return self._text(503, "Service Unavailable", f"{MAX_BROWSERS} browsers are watching already\n")
            self.sockets.add(connection)
            return None  # on to the WebSocket handshake
        if path in ("/", "/index.html"):
            page = (STATIC / "index.html").read_text()
            page = page.replace("__TOKEN__", urllib.parse.quote(self.token or "", safe=""))
            return self._response(200, "OK", page.encode(), "text/html; charset=utf-8")
        if path.startswith("/static/") and path[len("/static/"):] in ASSETS:
            name = path[len("/static/"):]
            return self._response(200, "OK", (STATIC / name).read_bytes(), ASSETS[name])
        if path == "/status":
            return self._json(self.status())
        if path == "/state":
            return self._json(await self._on_capture(self.capture.state))
        if path == "/snapshot.png":
            name = query.get("image", ["distance"])[0]
            try:
                value_range = _range(query)
            except ValueError as error:
                return self._text(400, "Bad Request", f"{error}\n")
            data = await self._on_capture(lambda: self.capture.snapshot_png(name, value_range))
            if data is None:
                return self._text(404, "Not Found", f"no {name} image in the current frame\n")
            return self._response(200, "OK", data[0], "image/png",
                                  [("Content-Disposition", f'attachment; filename="{data[1]}"')])
        if path == "/snapshot.ply":
            if not has_ply():
                return self._text(404, "Not Found", "PLY needs point clouds, not available in this build\n")
            data = await self._on_capture(self.capture.snapshot_ply)
            if data is None:
                return self._text(404, "Not Found", "no frame yet\n")
            if isinstance(data, str):
                return self._text(409, "Conflict", data + "\n")
            return self._response(200, "OK", data[0], "application/octet-stream",
                                  [("Content-Disposition", f'attachment; filename="{data[1]}"')])
        return self._text(404, "Not Found", "not found\n")

    def broadcast(self, message):
        """From any thread: a JSON message for every browser."""
        def tell_all():
            for client in list(self.clients):
                client.tell(message)
        self.loop.call_soon_threadsafe(tell_all)

    async def _on_capture(self, fn):
        try:
            return await asyncio.to_thread(self.capture.call, fn)
        except concurrent.futures.TimeoutError:
            raise RuntimeError("the camera does not answer") from None

    def status(self):
        return {"clients": len(self.clients), "frames": self.capture.frames, "fps": round(self.capture.fps(), 2),
                "failures": self.capture.failures, "mode": self.capture.mode.name,
                "sent": [c.sent for c in self.clients], "dropped": [c.dropped for c in self.clients]}

    def hello(self):
        return {"type": "hello", "version": __version__, "source": self.capture.cam.source,
                "colourLut": COLOUR_LUT.flatten().tolist(), "grayLut": GRAY_LUT.flatten().tolist(),
                "errorColour": list(ERROR_COLOUR), "errorStart": ctl.ERROR_CODE_START,
                "errorColours": {str(k): list(v) for k, v in ERROR_COLOURS.items()},
                "errorCodes": {str(k): v for k, v in ctl.ERROR_CODES.items()},
                "features": {"pointClouds": has_point_clouds(), "ply": has_ply(), "recording": has_recording()}}

    # --- WebSocket -----------------------------------------------------------------
    async def handle(self, ws):
        loop = asyncio.get_running_loop()
        client = Client(ws, loop)
        await ws.send(json.dumps(self.hello()))
        client.tell(await self._on_capture(self.capture.state))
        self.clients.add(client)
        self.capture.listeners.append(client.offer)
        pump = asyncio.create_task(client.pump())
        try:
            async for message in ws:
                if isinstance(message, str):
                    await self._command(client, message)
                if pump.done():
                    break  # its connection failed while sending
        finally:
            self.capture.listeners.remove(client.offer)
            self.clients.discard(client)
            if client.points:
                self.capture.want_points -= 1
            pump.cancel()
            self.sockets.discard(ws)

    async def _command(self, client, text):
        try:
            request = json.loads(text)
            op = request.get("op")
        except (ValueError, AttributeError, RecursionError) as error:
            # Refused with a word back; the socket stays open.
            why = "nested too deeply" if isinstance(error, RecursionError) else "not a JSON object"
            client.tell({"type": "error", "message": f"refused: the message is {why}"})
            return
        try:
            await self._run_command(client, op, request)
        except RuntimeError as error:
            client.tell({"type": "error", "message": str(error)})

    async def _run_command(self, client, op, request):
        if op == "set":
            state = await self._on_capture(lambda: self.capture.set_control(request.get("name"),
                                                                           request.get("value")))
        elif op == "record":
            try:
                state = await self._on_capture(lambda: self.capture.record(bool(request.get("on"))))
            except RuntimeError as error:
                state = await self._on_capture(self.capture.state)
                state["result"] = {"name": "record", "ok": False, "message": f"refused: {error}"}
        elif op == "points":
            on = bool(request.get("on"))
            if on != client.points:
                client.points = on
                self.capture.want_points += 1 if on else -1
            return
        elif op == "reset":
            state = await self._on_capture(self.capture.reset)
        elif op == "transport":
            try:
                state = await self._on_capture(lambda: self.capture.transport(
                    request.get("play"), bool(request.get("step")), request.get("seek")))
            except (ValueError, IndexError) as error:
                state = await self._on_capture(self.capture.state)
                state["result"] = {"name": "replay", "ok": False, "message": f"refused: {error}"}
        elif op == "state":
            state = await self._on_capture(self.capture.state)
        elif op == "ping":
            # Lets the page put the frames' capture times on its own clock.
            client.tell({"type": "pong", "t": request.get("t"), "server": time.time() * 1000.0})
            return
        else:
            return
        client.tell(state)
        # The others see every change too, without the requester's result.
        others = dict(state)
        others.pop("result", None)
        for other in list(self.clients):
            if other is not client:
                other.tell(others)

    async def run(self, out=sys.stdout, ready=None):
        self.loop = asyncio.get_running_loop()
        self.capture.notify = self.broadcast
        stop = asyncio.get_running_loop().create_future()
        for sig in (signal.SIGINT, signal.SIGTERM):
            try:
                asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
            except (NotImplementedError, RuntimeError):
                pass
        self.capture.thread.start()
        try:
            # No per-message deflate: noisy 16-bit images shrink to about 60 % at 10 to 25 ms
            # of CPU per frame and browser, which a board's camera cannot spare.
            async with ws_serve(self.handle, self.host, self.port, process_request=self.process_request,
                                max_size=2 ** 16, write_limit=2 ** 20, compression=None) as server:
                port = server.sockets[0].getsockname()[1]
                for line in self.describe(port):
                    print(line, file=out, flush=True)
                if ready is not None:
                    ready(port)
                await stop
        finally:
            self.capture.stopping.set()
            await asyncio.to_thread(self.capture.thread.join)

    def urls(self, port):
        """The URLs that reach this viewer: one per address of the machine when it listens
        on all of them (a host name may resolve to loopback), else the one it listens on."""
        hosts = [self.host]
        if self.host in ("0.0.0.0", "::", ""):
            hosts = interface_addresses(socket.AF_INET)
            if self.host != "0.0.0.0":
                hosts += interface_addresses(socket.AF_INET6)
            hosts = hosts or ["127.0.0.1"]
        query = f"?token={self.token}" if self.token else ""
        return [f"http://{f'[{h}]' if ':' in h else h}:{port}/{query}" for h in hosts]

    def describe(self, port):
        """The lines printed at the start, one URL each."""
        source = self.capture.cam.source
        return [f"kova-tofcam viewer on {source}: {url}  (Ctrl-C stops)" for url in self.urls(port)]


def serve(cam, host="127.0.0.1", port=8080, record_dir=None, out=sys.stdout):
    viewer = Viewer(cam, host, port, record_dir)
    try:
        asyncio.run(viewer.run(out))
    except OSError as error:
        raise RuntimeError(f"cannot serve on {host}:{port}: {error.strerror or error}") from None
    return 0
