"""Recordings and paths crafted to break the reader: each is opened in a child interpreter
(a crash there fails the test instead of killing pytest) with a time limit, and must end
in a RuntimeError that says what is wrong."""
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import zstandard

import kova_tofcam_native as kova
from kova_tofcam_native import replay, virtual

W, H = 32, 24
MAGIC = b"\x89MCAP0\r\n"
CHUNK, CHUNK_INDEX, STATISTICS, METADATA, CHANNEL, DATA_END, FOOTER = 0x06, 0x08, 0x0B, 0x0C, 0x04, 0x0F, 0x02


def record(path, compression="none", sets=6):
    with virtual.VirtualCamera(width=W, height=H, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        rec = kova.Recorder(cam, str(path), compression=compression, chunk_bytes=4096)
        rec.start()
        for _ in range(sets):
            cam.captureFrame()
        rec.stop()
        cam.close()


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("hostile") / "good.mcap"
    record(path)
    return path.read_bytes()


def records(data, start=8):
    """(offset, opcode, content) of each record from `start` to the footer."""
    pos = start
    while pos + 9 <= len(data):
        op, length = data[pos], struct.unpack_from("<Q", data, pos + 1)[0]
        yield pos, op, data[pos + 9:pos + 9 + length]
        if op == FOOTER:
            return
        pos += 9 + length


def rec(op, content):
    return bytes([op]) + struct.pack("<Q", len(content)) + content


def s(text):
    raw = text if isinstance(text, bytes) else text.encode()
    return struct.pack("<I", len(raw)) + raw


def string_map(pairs):
    body = b"".join(s(k) + s(v) for k, v in pairs)
    return struct.pack("<I", len(body)) + body


def rewritten(data, change):
    """The data section with change(op, content) -> new content (None keeps it), without
    summary: the reader takes it by a linear scan, so lengths may change."""
    out = bytearray(data[:8])
    for _, op, content in records(data):
        if op in (DATA_END, FOOTER):
            break
        new = change(op, content)
        out += rec(op, content if new is None else new)
    return bytes(out)


def summary_start(data):
    return struct.unpack_from("<Q", data, len(data) - 8 - 20)[0]


def with_summary_crc_zero(data):
    return data[:-12] + b"\0\0\0\0" + data[-8:]


def chunk_index_pointing_at(where):
    def damage(data):
        out = bytearray(with_summary_crc_zero(data))
        for pos, op, _ in records(data, summary_start(data)):
            if op == CHUNK_INDEX:
                struct.pack_into("<Q", out, pos + 9 + 16, where(len(data)))
                return bytes(out)
        raise AssertionError("no chunk index")
    return damage


def message_record(channel):
    return rec(0x05, struct.pack("<HIQQ", channel, 0, 0, 0))


def zstd_bomb(data, chunks, summary, large=False):
    """Header, schema and channel of a real recording, then `chunks` zstd chunks of 64 MiB
    each (a few kB on disk apiece): of the smallest message records, or one large message."""
    out = bytearray(data[:8])
    channel = None
    for _, op, content in records(data):
        if op == CHUNK:
            break
        out += rec(op, content)
        if op == CHANNEL and channel is None:
            channel = struct.unpack_from("<H", content)[0]
    if large:
        plain = rec(0x05, struct.pack("<HIQQ", channel, 0, 0, 0) + bytes((64 << 20) - 31))
    else:
        one = message_record(channel)
        plain = one * ((64 << 20) // len(one))
    packed = zstandard.ZstdCompressor(level=19).compress(plain)
    indexes = b""
    for _ in range(chunks):
        body = struct.pack("<QQQI", 0, 0, len(plain), 0) + s("zstd") + struct.pack("<Q", len(packed)) + packed
        indexes += rec(CHUNK_INDEX, struct.pack("<QQQQ", 0, 0, len(out), 9 + len(body)) + struct.pack("<I", 0) +
                       struct.pack("<Q", 0) + s("zstd") + struct.pack("<QQ", len(packed), len(plain)))
        out += rec(CHUNK, body)
    out += rec(DATA_END, struct.pack("<I", 0))
    if summary:
        start = len(out)
        out += indexes
        out += rec(FOOTER, struct.pack("<QQI", start, 0, 0)) + MAGIC
    return bytes(out)


def metadata_value(key, value):
    def change(op, content):
        if op != METADATA or b"chip_model" not in content:
            return None
        n = struct.unpack_from("<I", content)[0]
        name = content[4:4 + n]
        pairs, body = [], content[4 + n + 4:]
        while body:
            k_len = struct.unpack_from("<I", body)[0]
            k = body[4:4 + k_len]
            v_len = struct.unpack_from("<I", body, 4 + k_len)[0]
            v = body[8 + k_len:8 + k_len + v_len]
            pairs.append((k, value if k == key else v))
            body = body[8 + k_len + v_len:]
        return s(name) + string_map(pairs)
    return lambda data: rewritten(data, change)


def topic_renamed(new):
    def change(op, content):
        if op != CHANNEL:
            return None
        n = struct.unpack_from("<I", content, 4)[0]
        return content[:4] + s(new) + content[8 + n:]
    return lambda data: rewritten(data, change)


def raw_encoding(new):
    """The first raw image's encoding string replaced (same length), its chunk's CRC cleared."""
    def damage(data):
        out = bytearray(data)
        for pos, op, content in records(data):
            at = content.find(b"mono16\0") if op == CHUNK else -1
            if at >= 0:
                out[pos + 9 + at:pos + 9 + at + len(new)] = new
                struct.pack_into("<I", out, pos + 9 + 24, 0)
                return bytes(out)
        raise AssertionError("no raw image")
    return damage


CHILD = textwrap.dedent("""
    import os, resource, sys
    # A bomb that escapes the budget fails here instead of swapping; AddressSanitizer's
    # shadow memory cannot live under such a limit, so the sanitizer run goes without it.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    import kova_tofcam_native as kova
    from kova_tofcam_native import replay
    path, call = sys.argv[1], sys.argv[2]
    try:
        if call == "inspect":
            replay.inspect(path)
        elif call == "read_messages":
            replay.read_messages(path, "/kova/raw")
        else:
            with replay.ReplayCamera(path):
                cam = kova.TOFCam()
                cam.open()
                for _ in range(20):
                    cam.captureFrame()
    except Exception as error:
        print("%s: %s" % (type(error).__name__, error))
    else:
        print("no error")
""")


def run_child(path, call, timeout=120):
    return subprocess.run([sys.executable, "-c", CHILD, str(path), call], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


MALFORMED = [
    ("chunk index at 2**64-8, summary CRC 0", chunk_index_pointing_at(lambda size: 2**64 - 8),
     "chunk index points at no chunk record"),
    ("chunk index at the last byte", chunk_index_pointing_at(lambda size: size - 1),
     "chunk index points at no chunk record"),
    ("chunk index one past the end", chunk_index_pointing_at(lambda size: size),
     "chunk index points at no chunk record"),
    ("zstd bomb, indexed", lambda data: zstd_bomb(data, 40, summary=True), "more than a recording"),
    ("zstd bomb, linear scan", lambda data: zstd_bomb(data, 40, summary=False), "more than a recording"),
    ("zstd bomb of large messages, linear scan", lambda data: zstd_bomb(data, 40, summary=False, large=True),
     "more than a recording"),
    ("topic not UTF-8", topic_renamed(b"/kova/\xffraw"), "not UTF-8"),
    ("metadata value not UTF-8", metadata_value(b"driver_version", b"1.\xc3"), "not UTF-8"),
    ("chip model cut inside a character", metadata_value(b"chip_model", "x" + "\u00e9" * 30),
     "unknown chip 'x\u00e9"),
    ("image encoding not UTF-8", raw_encoding(b"mono\xff\xfe"), "not the recorded format"),
]


@pytest.mark.parametrize("call", ["inspect", "read_messages", "replay"])
@pytest.mark.parametrize("name, damage, message", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_recordings_are_errors_not_crashes(recording, tmp_path, name, damage, message, call):
    path = tmp_path / "bad.mcap"
    path.write_bytes(damage(recording))
    result = run_child(path, call)
    assert result.returncode == 0, "child died (%d): %s" % (result.returncode, result.stderr[-2000:])
    out = result.stdout.strip()
    # A damaged raw image or chip only matters to replay; every other file is refused by each call.
    if call != "replay" and name in ("chip model cut inside a character", "image encoding not UTF-8"):
        assert out == "no error"
    else:
        assert out.startswith("RuntimeError: ") and message in out, out


def special_files(tmp_path):
    fifo = tmp_path / "pipe.mcap"
    os.mkfifo(fifo)
    return {"named pipe": fifo, "directory": tmp_path, "device": Path("/dev/zero")}


@pytest.mark.parametrize("call", ["inspect", "read_messages", "replay"])
@pytest.mark.parametrize("kind", ["named pipe", "directory", "device"])
def test_only_regular_files_are_opened(tmp_path, kind, call):
    result = run_child(special_files(tmp_path)[kind], call, timeout=20)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("RuntimeError: ") and "not a regular file" in result.stdout


SHRINK = textwrap.dedent("""
    import os, sys
    import kova_tofcam_native as kova
    from kova_tofcam_native import replay
    path = sys.argv[1]
    with replay.ReplayCamera(path):
        cam = kova.TOFCam()
        cam.open()
        cam.captureFrame()
        os.truncate(path, int(sys.argv[2]))
        try:
            for _ in range(20):
                cam.captureFrame()
        except RuntimeError:
            print("refused")
        cam.close()
""")


@pytest.mark.parametrize("compression", ["none", "zstd"])
@pytest.mark.parametrize("keep", ["header only", "half"])
def test_a_recording_that_shrinks_while_replayed_is_an_error(tmp_path, compression, keep):
    path = tmp_path / "shrinks.mcap"
    record(path, compression, sets=30)
    size = 100 if keep == "header only" else path.stat().st_size // 2
    result = subprocess.run([sys.executable, "-c", SHRINK, str(path), str(size)], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, "child died (%d): %s" % (result.returncode, result.stderr[-2000:])
    assert result.stdout.strip() == "refused"
    assert "changed since it was opened" in result.stderr


def test_recording_onto_the_replayed_file_is_refused(tmp_path, recording):
    path = tmp_path / "source.mcap"
    path.write_bytes(recording)
    link = tmp_path / "alias.mcap"
    os.link(path, link)
    for target in (path, link):
        with replay.ReplayCamera(str(path)):
            cam = kova.TOFCam()
            cam.open()
            rec = kova.Recorder(cam, str(target))
            with pytest.raises(RuntimeError, match="open in this process"):
                rec.start()
            assert not rec.recording
            cam.close()
    assert path.read_bytes() == recording


def test_the_command_refuses_to_record_onto_its_replay(tmp_path, recording):
    path = tmp_path / "source.mcap"
    path.write_bytes(recording)
    result = subprocess.run([sys.executable, "-m", "kova_tofcam", "record", str(path), "--replay", str(path),
                             "--seconds", "0.5", "--quiet", "--force"], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode != 0
    assert "open in this process" in result.stderr
    assert path.read_bytes() == recording
