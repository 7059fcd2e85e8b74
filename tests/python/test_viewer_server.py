"""The viewer's server as a program sees it: HTTP, the socket protocol, slow clients."""
import asyncio
import io
import ipaddress
import json
import os
import re
import shutil
import socket
import struct
import urllib.error
import urllib.parse

import numpy as np
import pytest
from PIL import Image
from websockets.asyncio.client import connect

import kova_tofcam
from viewer_support import get, get_json, viewer


@pytest.fixture(scope="module")
def live():
    with viewer() as (url, _):
        yield url


def ws_url(url):
    return url.replace("http://", "ws://") + "ws"


def decode(message):
    length = struct.unpack_from("<I", message)[0]
    header = json.loads(message[4:4 + length])
    arrays = {}
    for a in header["arrays"]:
        count = int(np.prod(a["shape"]))
        arrays[a["name"]] = np.frombuffer(message, np.dtype(a["dtype"]), count,
                                          4 + length + a["offset"]).reshape(a["shape"])
    return header, arrays


async def next_frame(ws, timeout=10):
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(message, bytes):
            return decode(message)


async def next_state(ws, timeout=10):
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(message, str) and json.loads(message)["type"] == "state":
            return json.loads(message)


async def next_result(ws, timeout=10):
    """The state answering this browser's own request."""
    while "result" not in (state := await next_state(ws, timeout)):
        pass
    return state


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


def test_frames_arrive_as_binary_arrays(live):
    async def scenario():
        async with connect(ws_url(live), max_size=2 ** 24) as ws:
            hello = json.loads(await ws.recv())
            assert hello["type"] == "hello" and len(hello["colourLut"]) == 256 * 3
            assert hello["errorCodes"]["64001"] == "low amplitude"
            assert (await next_state(ws))["mode"] == "DIST_AMP"
            first, arrays = await next_frame(ws)
            second, _ = await next_frame(ws)
            return first, second, arrays
    first, second, arrays = run(scenario())
    assert second["frame"] > first["frame"]
    assert (first["width"], first["height"], first["mode"]) == (320, 240, "DIST_AMP")
    assert set(arrays) >= {"distance", "amplitude"}
    distance = arrays["distance"]
    assert distance.dtype == np.uint16 and distance.shape == (240, 320)
    assert abs(int(np.median(distance[100:190, 50:120])) - 800) <= 30  # the box of the demo scene


@pytest.mark.parametrize("request_, message", [
    ({"name": "EXPOSURE_US", "value": 99999}, "refused: EXPOSURE_US must be between 1 and 4000, got 99999"),
    ({"name": "EXPOSURE_US", "value": "lots"}, "refused: EXPOSURE_US takes a whole number, got 'lots'"),
    ({"name": "ENABLE_GRAYSCALE_DSNU_COMPENSATION", "value": 0},
     "refused: ENABLE_GRAYSCALE_DSNU_COMPENSATION is not a control of DIST_AMP mode"),
    ({"name": "NO_SUCH_CONTROL", "value": 1}, "refused: unknown control 'NO_SUCH_CONTROL'"),
    ({"name": "ACQUISITION_MODE", "value": "MODE3"}, "refused: unknown acquisition mode 'MODE3'"),
])
def test_refused_values_are_reported_and_change_nothing(live, request_, message):
    async def scenario():
        async with connect(ws_url(live), max_size=2 ** 24) as ws:
            await ws.send("not json")  # ignored; the connection carries on
            await ws.send(json.dumps({"op": "set", **request_}))
            return await next_result(ws)
    state = run(scenario())
    assert state["result"]["ok"] is False
    assert state["result"]["message"].startswith(message)
    values = {c["name"]: c["value"] for c in state["controls"]}
    assert (state["mode"], values["EXPOSURE_US"]) == ("DIST_AMP", 500)


def test_a_change_reaches_every_browser_and_the_mode_switches_the_frames(live):
    async def scenario():
        async with connect(ws_url(live), max_size=2 ** 24) as a, connect(ws_url(live), max_size=2 ** 24) as b:
            await next_state(a)
            await next_state(b)
            await a.send(json.dumps({"op": "set", "name": "ACQUISITION_MODE", "value": "GRAYSCALE"}))
            mine, theirs = await next_result(a), await next_state(b)
            while True:
                header, arrays = await next_frame(b)
                if header["mode"] == "GRAYSCALE":
                    break
            await a.send(json.dumps({"op": "set", "name": "ACQUISITION_MODE", "value": "DIST_AMP"}))
            await next_result(a)
            return mine, theirs, arrays
    mine, theirs, arrays = run(scenario())
    assert mine["result"] == {"name": "ACQUISITION_MODE", "requested": "GRAYSCALE", "ok": True}
    assert "result" not in theirs and theirs["mode"] == "GRAYSCALE"
    assert [c["name"] for c in theirs["controls"]][:3] == ["ACQUISITION_MODE", "EXPOSURE_US", "GAIN"]
    assert set(arrays) == {"grayscale"}


def test_a_stalled_browser_holds_up_neither_the_camera_nor_the_others(live):
    port = int(live.rsplit(":", 1)[1].strip("/"))
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    try:
        async def scenario():
            async with connect(ws_url(live), max_size=2 ** 24) as ws:
                first, _ = await next_frame(ws)
                frames = 0
                while frames < 40:  # far more than the stalled socket's buffers hold
                    header, _ = await next_frame(ws)
                    frames += 1
                # A change is told to every browser; the stalled one must not hold up the answer.
                await ws.send(json.dumps({"op": "set", "name": "GAIN", "value": 1}))
                assert (await next_result(ws))["result"]["ok"]
                return first["frame"], header["frame"]
        first, last = run(scenario())
        assert last >= first + 40
        status = get_json(live + "status")
        assert max(status["dropped"]) > 0  # the stalled one was skipped, not waited for
    finally:
        stalled.close()


@pytest.mark.parametrize("headers, status", [
    ({"Origin": "http://evil.example"}, 403),
    ({"Host": "evil.example:8080"}, 403),
    ({"Host": "localhost:{port}", "Origin": "http://localhost:{port}"}, 101),
    ({"Origin": None}, 101),
])
def test_the_socket_takes_this_viewers_own_pages_only(live, headers, status):
    port = int(live.rsplit(":", 1)[1].strip("/"))
    lines = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
             "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13",
             "Origin": f"http://127.0.0.1:{port}"}
    lines.update({k: v.format(port=port) for k, v in headers.items() if v is not None})
    lines = {k: v for k, v in lines.items() if headers.get(k, "") is not None}
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET /ws HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in lines.items()) + "\r\n").encode())
        assert s.recv(64).split()[1] == str(status).encode()


def test_the_number_of_browsers_is_bounded(live):
    async def scenario():
        opened = []
        try:
            for _ in range(16):
                opened.append(await connect(ws_url(live), max_size=2 ** 24, close_timeout=1))
            with pytest.raises(Exception, match="503"):
                await connect(ws_url(live))
        finally:
            await asyncio.gather(*(ws.close() for ws in opened))
    run(scenario())


@pytest.mark.parametrize("path", ["/static/../server.py", "/static/index.html", "/static/%2e%2e/cli.py",
                                  "/snapshot.png?image=../../etc/passwd", "/nothing"])
def test_only_the_pages_own_files_are_served(live, path):
    status, _ = get(live.rstrip("/") + path)
    assert status == 404


def test_snapshot_png_is_the_current_image(live):
    for name in ("distance", "amplitude"):
        status, body = get(live + f"snapshot.png?image={name}")
        assert status == 200
        assert Image.open(io.BytesIO(body)).size == (320, 240)


@pytest.mark.skipif(kova_tofcam.has_recording(), reason="recording is built in")
def test_the_record_button_is_off_without_recording(live):
    async def scenario():
        async with connect(ws_url(live), max_size=2 ** 24) as ws:
            await next_state(ws)
            await ws.send(json.dumps({"op": "record", "on": True}))
            return await next_state(ws)
    assert run(scenario())["recording"] == {"available": False, "why": "recording is not available in this build"}


@pytest.mark.skipif(not kova_tofcam.has_recording(), reason="recording is not in this build")
def test_the_record_button_writes_into_the_record_directory(tmp_path):
    with viewer("--record-dir", str(tmp_path)) as (url, _):
        async def scenario():
            async with connect(ws_url(url), max_size=2 ** 24) as ws:
                await next_state(ws)
                await ws.send(json.dumps({"op": "record", "on": True, "path": "/tmp/elsewhere.mcap"}))
                started = await next_state(ws)
                for _ in range(10):
                    await next_frame(ws)
                await ws.send(json.dumps({"op": "record", "on": False}))
                return started, await next_state(ws)
        started, stopped = run(scenario())
    assert started["recording"]["on"] and not stopped["recording"]["on"]
    files = os.listdir(tmp_path)
    assert files == [started["recording"]["file"]] and os.path.getsize(tmp_path / files[0]) > 0
    assert not os.path.exists("/tmp/elsewhere.mcap")


@pytest.mark.skipif(not kova_tofcam.has_point_clouds(), reason="point clouds are not in this build")
def test_point_clouds_travel_when_a_browser_asks(live):
    async def scenario():
        async with connect(ws_url(live), max_size=2 ** 24) as ws:
            await ws.send(json.dumps({"op": "points", "on": True}))
            while True:
                header, arrays = await next_frame(ws)
                if "points" in arrays:
                    return arrays
    arrays = run(scenario())
    assert arrays["points"].shape == (240, 320, 3) and arrays["points"].dtype == np.float32


def raw_request(port, lines, path="/"):
    """The status of a request with exactly these header lines."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((f"GET {path} HTTP/1.1\r\n" + "".join(f"{line}\r\n" for line in lines) + "\r\n").encode())
        return int(s.recv(64).split()[1])


@pytest.mark.parametrize("path, lines, status", [
    ("/", ["Host: 127.0.0.1", "Host: 127.0.0.1"], 400),
    ("/", ["Host: 127.0.0.1", "Host: evil.example"], 400),
    ("/status", ["Host: localhost", "Host: localhost"], 400),
    ("/ws", ["Host: 127.0.0.1", "Origin: http://127.0.0.1", "Origin: http://127.0.0.1", "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"], 400),
    ("/status", ["Host: 127.0.0.1"], 200),
])
def test_repeated_headers_are_a_bad_request(live, path, lines, status):
    port = int(live.rsplit(":", 1)[1].strip("/"))
    assert raw_request(port, lines, path) == status


@pytest.mark.parametrize("text, why", [
    ("[" * 60000, "nested too deeply"),
    ('{"a":' * 10000 + "1" + "}" * 10000, "nested too deeply"),
    ("[1, 2]", "not a JSON object"),
], ids=["open-arrays", "nested-objects", "array"])
def test_a_message_it_cannot_take_is_refused_and_the_socket_stays(live, text, why):
    async def scenario():
        async with connect(ws_url(live), max_size=2 ** 24) as ws:
            await next_state(ws)
            await ws.send(text)
            while True:
                message = await _skip_frames(ws)
                if message.get("type") == "error":
                    break
            await ws.send(json.dumps({"op": "set", "name": "GAIN", "value": 2}))
            return message, await next_result(ws)
    error, state = run(scenario())
    assert error["message"] == f"refused: the message is {why}"
    assert state["result"]["ok"]


async def _skip_frames(ws, timeout=10):
    """The next text message, frames skipped."""
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(message, str):
            return json.loads(message)


def test_frames_say_how_long_they_waited_on_the_server(live):
    async def scenario():
        async with connect(ws_url(live), max_size=2 ** 24) as ws:
            return [(await next_frame(ws))[0] for _ in range(5)]
    headers = run(scenario())
    ages = [float(h["age"]) for h in headers]
    assert all(0.0 <= age < 5000.0 for age in ages), ages


@pytest.mark.parametrize("request_, ok, text", [
    ({"name": "MODULATION_FREQUENCY_HZ", "value": 37_000_000}, True,
     "Selected modulation frequency 37000000 Hz is outside of calibrated range."),
    ({"name": "MODULATION_FREQUENCY_HZ", "value": 20_000_000}, True, None),
])
def test_the_librarys_warnings_come_with_the_result(request_, ok, text):
    with viewer() as (url, _):
        async def scenario():
            async with connect(ws_url(url), max_size=2 ** 24) as ws:
                await ws.send(json.dumps({"op": "set", **request_}))
                return await next_result(ws)
        state = run(scenario())
    result = state["result"]
    assert result["ok"] is ok
    assert (text in result.get("warnings", [])) if text else "warnings" not in result, result
    frequency = next(c for c in state["controls"] if c["name"] == "MODULATION_FREQUENCY_HZ")
    assert frequency["calibrated"] == [10_000_000, 20_000_000]


def test_reset_returns_every_control_to_where_it_started():
    with viewer() as (url, _):
        async def scenario():
            async with connect(ws_url(url), max_size=2 ** 24) as ws:
                first = await next_state(ws)
                for name, value in (("EXPOSURE_US", 1234), ("GAIN", 5), ("MEDIAN_FILTER_ENABLE", 1)):
                    await ws.send(json.dumps({"op": "set", "name": name, "value": value}))
                    changed = await next_result(ws)
                await ws.send(json.dumps({"op": "reset"}))
                return first, changed, await next_result(ws)
        first, changed, reset = run(scenario())
    values = lambda state: {c["name"]: c["value"] for c in state["controls"]}  # noqa: E731
    assert values(changed) != values(first)
    assert reset["result"] == {"name": "reset", "ok": True}
    assert values(reset) == values(first)


@pytest.mark.skipif(not (kova_tofcam.has_recording() and kova_tofcam.has_replay()),
                    reason="record and replay are not in this build")
def test_a_refusal_carries_the_librarys_reason(tmp_path):
    from viewer_support import cli
    path = tmp_path / "take.mcap"
    assert cli("record", str(path), "--virtual", "--seconds", "0.5", "--quiet").returncode == 0
    with viewer(source=("--replay", str(path))) as (url, _):
        async def scenario():
            async with connect(ws_url(url), max_size=2 ** 24) as ws:
                await ws.send(json.dumps({"op": "set", "name": "EXPOSURE_US", "value": 800}))
                return await next_result(ws)
        state = run(scenario())
    assert state["result"]["message"] == \
        f"refused: ReplayCamera: the recording {path} was made with exposure time 500; 800 cannot be replayed"
    assert {c["name"]: c["value"] for c in state["controls"]}["EXPOSURE_US"] == 500


@pytest.mark.skipif(not kova_tofcam.has_recording(), reason="recording is not in this build")
def test_takes_started_within_one_second_are_all_kept(tmp_path):
    with viewer("--record-dir", str(tmp_path)) as (url, _):
        async def scenario():
            async with connect(ws_url(url), max_size=2 ** 24) as ws:
                await next_state(ws)
                notes, names = [], []
                for _ in range(3):
                    await ws.send(json.dumps({"op": "record", "on": True}))
                    names.append((await next_state(ws))["recording"]["file"])
                    while len(notes) < 2:  # progress while it records
                        message = await _skip_frames(ws)
                        if message["type"] == "recording":
                            notes.append(message["recording"])
                    await ws.send(json.dumps({"op": "record", "on": False}))
                    await next_state(ws)
                return names, notes
        names, notes = run(scenario())
    assert sorted(os.listdir(tmp_path)) == sorted(names) and len(set(names)) == 3
    assert all(os.path.getsize(tmp_path / name) > 0 for name in names)
    assert notes[-1]["on"] and notes[-1]["bytes"] > 0 and notes[-1]["seconds"] >= 0 and "dropped" in notes[-1]


@pytest.mark.parametrize("mode, status", [("DIST_AMP", 200), ("GRAYSCALE", 409), ("DCS4", 409)])
def test_snapshot_ply_only_where_the_mode_has_distance(mode, status):
    if not kova_tofcam.has_ply():
        pytest.skip("PLY is not in this build")
    with viewer() as (url, _):
        async def scenario():
            async with connect(ws_url(url), max_size=2 ** 24) as ws:
                await ws.send(json.dumps({"op": "set", "name": "ACQUISITION_MODE", "value": mode}))
                await next_result(ws)
                while (await next_frame(ws))[0]["mode"] != mode:
                    pass
        run(scenario())
        got, body = get(url + "snapshot.ply")
    assert got == status, body
    if status == 200:
        assert body.startswith(b"ply\n")
    else:
        assert body.decode() == f"{mode} frames hold no distance, so no points; PLY needs DIST_AMP or DIST_AMP_HDR\n"


@pytest.mark.parametrize("query, status, shown", [
    ("image=distance&lo=1000&hi=2000", 200, (1000, 2000)),
    ("image=amplitude&lo=5&hi=900", 200, (5, 900)),
    ("image=distance", 200, None),
    ("image=distance&lo=2000&hi=1000", 400, None),
    ("image=distance&lo=x&hi=1000", 400, None),
])
def test_snapshot_png_names_its_frame_and_range(live, query, status, shown):
    import urllib.request
    try:
        with urllib.request.urlopen(live + "snapshot.png?" + query, timeout=10) as response:
            got, body, disposition = response.status, response.read(), response.headers["Content-Disposition"]
    except urllib.error.HTTPError as error:
        got, body, disposition = error.code, error.read(), None
    assert got == status, body
    if status != 200:
        return
    name = query.split("&")[0].split("=")[1]
    match = re.search(r'filename="kova-(\d{6})_' + name + r'_(\d+)-(\d+)(mm)?\.png"', disposition)
    assert match, disposition
    with Image.open(io.BytesIO(body)) as png:
        text = dict(png.text)
    lo, hi = int(match.group(2)), int(match.group(3))
    assert text["kova:frame"] == str(int(match.group(1))) and text["kova:range"].split()[:2] == [str(lo), str(hi)]
    if shown:
        assert (lo, hi) == shown


def test_all_addresses_means_one_url_per_address():
    import subprocess
    with viewer("--host", "0.0.0.0") as (url, proc):
        urls = [re.search(r"(http://\S+)", line).group(1) for line in proc.printed if "http://" in line]
        hosts = [urllib.parse.urlsplit(u).hostname for u in urls]
        assert len(set(hosts)) == len(hosts) and hosts
        for u, host in zip(urls, hosts):
            assert not ipaddress.ip_address(host).is_loopback or hosts == ["127.0.0.1"], hosts
            assert get(u.replace("/?", "/status?"))[0] == 200
    listed = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True, timeout=10) \
        if shutil.which("ip") else None
    if listed is not None and listed.returncode == 0:
        expected = {line.split()[3].split("/")[0] for line in listed.stdout.splitlines()} - {"127.0.0.1"}
        assert set(hosts) == (expected or {"127.0.0.1"})


@pytest.mark.parametrize("mode", ["DIST_AMP", "DIST_AMP_HDR", "GRAYSCALE", "DCS4"])
def test_controls_arrive_grouped_by_what_they_do(mode):
    from kova_tofcam import controls as ctl
    from kova_tofcam.session import open_camera
    with open_camera(model="kova320") as cam:
        cam.setControl(ctl.C.ACQUISITION_MODE, ctl.M[mode])
        described = ctl.describe_all(cam, ctl.M[mode], ctl.calibrated_frequencies(cam))
    groups = [c["group"] for c in described]
    assert "other" not in groups
    runs = [g for i, g in enumerate(groups) if i == 0 or groups[i - 1] != g]
    assert runs == sorted(set(runs), key=list(ctl.GROUPS).index), groups  # each group once, in order
    assert {c["name"] for c in described} == {c.name for c in ctl.BY_MODE[ctl.M[mode]]}


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    from viewer_support import cli
    path = tmp_path_factory.mktemp("take") / "take.mcap"
    assert cli("record", str(path), "--virtual", "--seconds", "1", "--quiet").returncode == 0
    return path


@pytest.mark.skipif(not (kova_tofcam.has_recording() and kova_tofcam.has_replay()),
                    reason="record and replay are not in this build")
def test_the_replay_transport_seeks_steps_and_refuses_what_is_not_there(recording):
    with viewer(source=("--replay", str(recording))) as (url, _):
        async def scenario():
            async with connect(ws_url(url), max_size=2 ** 24) as ws:
                state = await next_state(ws)
                sets = state["replay"]["sets"]
                await ws.send(json.dumps({"op": "transport", "play": False}))
                while (await next_state(ws))["replay"]["playing"]:
                    pass
                with pytest.raises(asyncio.TimeoutError):  # one frame may have been on its way; then none
                    while True:
                        await next_frame(ws, timeout=0.5)
                # Requests at the recording's edges and past them: (request, set shown after it or None).
                cases = [({"seek": sets - 1}, sets - 1), ({"step": True}, 0), ({"seek": 3}, 3), ({"step": True}, 4),
                         ({"seek": sets}, None), ({"seek": -1}, None), ({"seek": "2"}, None), ({"seek": True}, None)]
                seen = []
                for request_, shown in cases:
                    await ws.send(json.dumps({"op": "transport", **request_}))
                    result = (await next_result(ws))["result"] if shown is None else None
                    header = (await next_frame(ws))[0] if shown is not None else None
                    seen.append((request_, header and header["set"], result and result["ok"]))
                await ws.send(json.dumps({"op": "transport", "play": True}))
                first = (await next_frame(ws))[0]["set"]
                second = (await next_frame(ws))[0]["set"]
                return cases, seen, (first, second)
        cases, seen, playing = run(scenario())
    assert seen == [(r, shown, None if shown is not None else False) for r, shown in cases]
    assert playing == (5, 6)
