"""The viewer's server: HTTP for the page and a WebSocket per browser on one port.

One thread owns the camera: it captures, runs the browsers' requests between frames
and hands each frame, encoded once, to every browser. A browser keeps only the newest
frame waiting, so a slow or closed one never holds up the camera or the others.
"""
import asyncio
import collections
import datetime
import hmac
import io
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
from ..images import COLOUR_LUT, ERROR_COLOUR, GRAY_LUT, images_of, picture

STATIC = pathlib.Path(__file__).with_name("static")
# The only files served; a request names one of these, never a path.
ASSETS = {"viewer.js": "text/javascript", "viewer.css": "text/css", "points.js": "text/javascript"}
LOOPBACK = {"127.0.0.1", "::1", "localhost"}
MAX_BROWSERS = 16


def is_loopback(host):
    if host in LOOPBACK:
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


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
    header = dict(header, arrays=entries)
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
        self.mode = ctl.current_mode(cam)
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
        next_temperature = 0.0
        read_temperature = hasattr(self.cam.native, "getTemperature")
        try:
            self.cam.startStream()
        except RuntimeError as error:
            print(f"kova-tofcam: {error}", file=sys.stderr)
        while not self.stopping.is_set():
            self._run_commands()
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
                    listener(packet)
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
        arrays = images_of(frame, mode)
        if self.want_points and has_point_clouds() and mode in (ctl.M.DIST_AMP, ctl.M.DIST_AMP_HDR):
            try:
                arrays.append(("points", frame.getPointCloud(validOnly=False).astype(np.float32, copy=False)))
            except RuntimeError:
                pass
        return encode_frame(header, arrays)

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

    def state(self):
        """Every control of the current mode as the camera reports it."""
        self.mode = ctl.current_mode(self.cam)
        return {"type": "state", "mode": self.mode.name,
                "controls": [c.describe(v) for c, v in ctl.read_all(self.cam, self.mode)],
                "recording": self.recording_state()}

    def set_control(self, name, value):
        """Applies one control; the result says what happened and the state what the
        camera reports now."""
        result = {"name": str(name), "requested": value, "ok": False}
        try:
            control = ctl.control_from_text(name)
            if control.control not in ctl.BY_MODE[self.mode]:
                raise ValueError(f"{control.name} is not a control of {self.mode.name} mode")
            number = control.check(value)
            self.cam.setControl(control.control, number)
            result["ok"] = True
        except (ValueError, RuntimeError) as error:
            result["message"] = f"refused: {error}"
        state = self.state()
        state["result"] = result
        return state

    def recording_state(self):
        if not has_recording():
            return {"available": False, "why": "recording is not available in this build"}
        if self.record_dir is None:
            return {"available": False, "why": "start the viewer with --record-dir DIR to record"}
        state = {"available": True, "on": self.recorder is not None}
        if self.recording_path is not None:
            state["file"] = self.recording_path.name
            state["bytes"] = self.recording_path.stat().st_size if self.recording_path.exists() else 0
        return state

    def record(self, on):
        if on and self.recorder is None and self.recording_state()["available"]:
            stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
            path = self.record_dir / f"kova-{stamp}.mcap"
            recorder = native.Recorder(self.cam.native, str(path), processed=False, compression="none")
            recorder.start()
            self.recorder, self.recording_path = recorder, path
        elif not on:
            self._stop_recording()
        return self.state()

    def _stop_recording(self):
        if self.recorder is not None:
            try:
                self.recorder.stop()
            finally:
                self.recorder = None

    def snapshot_png(self, name):
        if self.latest is None:
            return None
        frame, mode = self.latest
        for image_name, image in images_of(frame, mode):
            if image_name == name:
                pic, _ = picture(name, image)
                data = io.BytesIO()
                pic.save(data, format="PNG")
                return data.getvalue()
        return None

    def snapshot_ply(self):
        if self.latest is None or not has_ply():
            return None
        frame, _ = self.latest
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "snapshot.ply"
            frame.savePLY(str(path))
            return path.read_bytes()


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

    def offer(self, packet):
        """From the capture thread."""
        self.loop.call_soon_threadsafe(self._offer, packet)

    def _offer(self, packet):
        if self.frame is not None:
            self.dropped += 1
        self.frame = packet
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
            packet, self.frame = self.frame, None
            if packet is not None:
                await self.ws.send(packet)
                self.sent += 1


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
        url = urllib.parse.urlsplit(request.path)
        query = urllib.parse.parse_qs(url.query)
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
            data = await self._on_capture(lambda: self.capture.snapshot_png(name))
            if data is None:
                return self._text(404, "Not Found", f"no {name} image in the current frame\n")
            return self._response(200, "OK", data, "image/png",
                                  [("Content-Disposition", f'attachment; filename="kova-{name}.png"')])
        if path == "/snapshot.ply":
            if not has_ply():
                return self._text(404, "Not Found", "PLY needs point clouds, not available in this build\n")
            data = await self._on_capture(self.capture.snapshot_ply)
            if data is None:
                return self._text(404, "Not Found", "no frame yet\n")
            return self._response(200, "OK", data, "application/octet-stream",
                                  [("Content-Disposition", 'attachment; filename="kova-snapshot.ply"')])
        return self._text(404, "Not Found", "not found\n")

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
        except (ValueError, AttributeError):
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
                print(self.describe(port), file=out, flush=True)
                if ready is not None:
                    ready(port)
                await stop
        finally:
            self.capture.stopping.set()
            await asyncio.to_thread(self.capture.thread.join)

    def describe(self, port):
        host = self.host
        if host in ("0.0.0.0", "::", ""):
            host = socket.gethostname()
        if ":" in host:
            host = f"[{host}]"
        url = f"http://{host}:{port}/"
        if self.token:
            url += f"?token={self.token}"
        return f"kova-tofcam viewer on {self.capture.cam.source}: {url}  (Ctrl-C stops)"


def serve(cam, host="127.0.0.1", port=8080, record_dir=None, out=sys.stdout):
    viewer = Viewer(cam, host, port, record_dir)
    try:
        asyncio.run(viewer.run(out))
    except OSError as error:
        raise RuntimeError(f"cannot serve on {host}:{port}: {error.strerror or error}") from None
    return 0
