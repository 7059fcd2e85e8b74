#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are a few valid inputs and a few broken ones per target; the fuzzer
mutates from there. Run again after changing an input format.
"""
import json
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def record(name, data):
    if isinstance(name, str):
        name = name.encode()
    if isinstance(data, str):
        data = data.encode()
    assert len(name) < 256 and len(data) < 65536
    return bytes([len(name)]) + name + struct.pack("<H", len(data)) + data


def u16(values):
    return struct.pack("<%dH" % len(values), *values)


def write(target, seeds):
    out = os.path.join(HERE, "corpus", target)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def offset_entry(freq, w=4, h=2, file=None, temps=(30.0, 31.0, 32.0, 33.0)):
    e = {"modulation_frequency_hz": freq, "width": w, "height": h,
         "offset_file": file or "offset_%d.bin" % freq}
    for i, t in enumerate(temps):
        e["kova_temperature_sensor%d_c" % i] = t
    return e


def lut_entry(freq, size=8, file=None):
    return {"modulation_frequency_hz": freq, "lut_size": size, "lut_file": file or "lut_%d.bin" % freq}


def calibration_seeds():
    gray = {"dsnu_file": "dsnu.bin", "prnu_file": "prnu.bin", "prnu_scale_factor": 1000, "width": 4, "height": 2}
    full = {"phaseOffsetData": [offset_entry(10000000), offset_entry(20000000)],
            "phaseErrorLUTData": [lut_entry(10000000), lut_entry(20000000)],
            "grayscale": gray}
    files = [record("offset_10000000.bin", u16([0, 100, 40000, 65535, 1000, 2, 3, 65000])),
             record("offset_20000000.bin", u16([65000, 500, 30000, 65535, 3000, 2, 3, 500])),
             record("lut_10000000.bin", u16([0, 65000, 40000, 1000, 65535, 7, 8, 9])),
             record("lut_20000000.bin", u16([65000, 500, 30000, 3000, 65535, 7, 8, 9])),
             record("dsnu.bin", u16([2048] * 8)), record("prnu.bin", u16([1000] * 8))]

    def doc(d):
        return record("calibration_info.json", json.dumps(d))

    single = dict(full, phaseOffsetData=[offset_entry(20000000)], phaseErrorLUTData=[lut_entry(20000000)])
    reversed_dup = dict(full, phaseOffsetData=[offset_entry(20000000), offset_entry(10000000),
                                               offset_entry(10000000, file="offset_20000000.bin")],
                        phaseErrorLUTData=[lut_entry(20000000), lut_entry(20000000, file="lut_10000000.bin")])
    bad_entries = {"phaseOffsetData": [{"modulation_frequency_hz": "10 MHz"}, offset_entry(20000000, w=3),
                                       offset_entry(30000000, w=4, h=4)],
                   "phaseErrorLUTData": [lut_entry(10000000, size=9), {"lut_size": 8},
                                         lut_entry(30000000, size=4)],
                   "grayscale": {"drnu_file": "prnu.bin", "dsnu_file": "missing.bin", "prnu_file": "odd.bin",
                                 "width": 4, "height": 2}}
    odd = record("odd.bin", b"\x01\x02\x03")
    lens = {"width": 320, "height": 240, "fx": 228.5, "fy": 228.5, "cx": 162.7, "cy": 117.6,
            "distortion_model": "plumb_bob", "distortion": [-0.12, 0.035, 0.0006, -0.0004, -0.004]}
    weird = {"phaseOffsetData": [offset_entry(4294967295, w=65535, h=65535), offset_entry(1.5e9)],
             "phaseErrorLUTData": {"not": "an array"},
             "grayscale": {"dsnu_file": "/dev/null", "prnu_file": "prnu.bin", "prnu_scale_factor": 70000,
                           "width": 8, "height": 1}}
    return {
        "valid_two_frequencies": doc(full) + b"".join(files),
        "valid_single_frequency": doc(single) + b"".join(files),
        "reversed_and_duplicates": doc(reversed_dup) + b"".join(files),
        "bad_entries_and_sizes": doc(bad_entries) + b"".join(files) + odd,
        "odd_values": doc(weird) + b"".join(files),
        "truncated_json": record("calibration_info.json", json.dumps(full)[:40]) + b"".join(files),
        "empty_grayscale": doc({"phaseOffsetData": [], "phaseErrorLUTData": [], "grayscale": {}}),
        "not_an_object": doc([1, 2, 3]),
        "with_lens": doc(dict(single, lens=lens)) + b"".join(files),
        "broken_lens": doc(dict(single, lens=dict(lens, fx=-1.0, distortion=[0.1, "x"]))) + b"".join(files),
    }


def hwmon_seeds():
    label = "kova320_temp_sensor_1"
    return {
        "temp1_label": record("", label) + record("hwmon1/temp1_label", label + "\n")
        + record("hwmon1/temp1_input", "45123\n") + record("hwmon0/temp1_input", "42000\n"),
        "bare_label_file": record("", label) + record("hwmon2/label", label + "\n")
        + record("hwmon2/temp1_input", "-5000\n"),
        "blanks_channel3": record("", "kova310_temp_sensor_tl") + record("hwmon3/temp3_label", " \tkova310_temp_sensor_tl \r\n")
        + record("hwmon3/temp3_input", "36000\n"),
        "no_newline": record("", label) + record("a/temp1_label", label) + record("a/temp1_input", "45123"),
        "letters": record("", label) + record("a/temp1_label", label) + record("a/temp1_input", "abc\n"),
        "empty_input": record("", label) + record("a/temp1_label", label) + record("a/temp1_input", ""),
        "huge_reading": record("", label) + record("a/temp1_label", label) + record("a/temp1_input", "99999999999999\n"),
        "label_without_input": record("", label) + record("a/temp2_label", label),
        "temp_label_is_no_candidate": record("", label) + record("a/temp_label", label) + record("a/temp1_input", "1\n"),
        "file_at_top": record("", label) + record("temp1_label", label),
        "linked_device": record("", label) + record("devices/temp1_label", label + "\n")
        + record("devices/temp1_input", "30500\n") + record("@hwmon4", "devices"),
        "linked_files_and_loop": record("", label) + record("d/real_label", label + "\n")
        + record("@d/temp1_label", "real_label") + record("@d/temp1_input", "missing")
        + record("@loop", "loop"),
    }


def frames_seed(model310=False, mode=0, rolling=False, filters=0, width=8, height=4, streams=1, sets=1,
                temp_kind=0, celsius=25.0, tape=b""):
    setup = (1 if model310 else 0) | ([0, 1, 2, 4].index(mode) << 1) | (8 if rolling else 0)
    lengths = (streams - 1) | ((sets - 1) << 2)
    header = bytes([setup, filters, width, height, lengths, temp_kind]) + struct.pack("<h", int(celsius * 100)) + b"\0\0"
    return header + tape


def frames_seeds():
    behave = b"\x00" * 64
    return {
        "kova320_dist_amp": frames_seed(),
        "kova310_dist_amp_odd_width": frames_seed(model310=True, width=9, height=5, filters=0xFF, sets=2),
        "kova320_hdr_rolling": frames_seed(mode=2, rolling=True, width=16, height=8, streams=3, sets=2),
        "kova310_hdr": frames_seed(model310=True, mode=2, width=16, height=6, filters=0x1F),
        "kova320_grayscale": frames_seed(mode=1, width=12, height=6, sets=3),
        "kova310_dcs4": frames_seed(model310=True, mode=4, width=10, height=4, streams=2),
        "kova320_rolling_filters": frames_seed(rolling=True, filters=0xFF, width=20, height=12, streams=2, sets=4),
        "empty_geometry": frames_seed(width=0, height=0),
        "one_pixel": frames_seed(model310=True, width=1, height=1),
        "temperature_failure": frames_seed(temp_kind=3),
        "huge_temperature": frames_seed(temp_kind=1, filters=0xFF),
        "open_fails": frames_seed(tape=b"\xf0"),
        "subdev_open_fails": frames_seed(tape=b"\x00\xf4"),
        "geometry_changes": frames_seed(tape=b"\x00" * 4 + b"\xe0\x21\x11" + behave),
        "fewer_buffers": frames_seed(tape=b"\x00" * 8 + b"\xe0" + behave),
        "dequeue_oddities": frames_seed(streams=3, sets=3, tape=behave[:30] + b"\xe0\x01" + behave[:10] + b"\xe0\x00"
                                        + behave[:5] + b"\xe0\x02" + behave),
        "saturated_frames": frames_seed(tape=b"\xff" * 3 + b"\x00" * 30 + b"\xff" * 40),
    }


def mcap_seeds():
    """Small recordings from the mcap package's writer: chunked (zstd and plain), unchunked,
    and a killed one; the fuzzer reaches the library's own writer output from these."""
    import io

    from mcap.writer import CompressionType, Writer

    def one(chunked, compression, cut=0):
        buf = io.BytesIO()
        w = Writer(buf, chunk_size=300, compression=compression, use_chunking=chunked)
        w.start(profile="ros2", library="seed")
        sid = w.register_schema("sensor_msgs/msg/Temperature", "ros2msg",
                                b"std_msgs/Header header\nfloat64 temperature\nfloat64 variance\n")
        cid = w.register_channel("/kova/temperature", "cdr", sid, {"a": "b"})
        for i in range(6):
            body = struct.pack("<4siI5sxxxdd", b"\x00\x01\x00\x00", i, 0, b"kova\x00", 35.0 + i, 0.0)
            w.add_message(cid, log_time=i, publish_time=i, data=body, sequence=i)
        w.add_attachment(1, 1, "calibration/calibration_info.json", "application/json", b"{}")
        w.add_metadata("kova_tofcam", {"chip_model": "kova320"})
        w.finish()
        data = buf.getvalue()
        return data[:len(data) - cut] if cut else data

    seeds = {"chunked_zstd": one(True, CompressionType.ZSTD),
             "chunked_plain": one(True, CompressionType.NONE),
             "unchunked": one(False, CompressionType.NONE),
             "killed": one(True, CompressionType.NONE, cut=200),
             "magic_only": b"\x89MCAP0\r\n"}
    seeds.update(edge_seeds(seeds["chunked_plain"], seeds["chunked_zstd"]))
    seeds.update(recorder_seeds())
    return seeds


def mcap_records(data, start=8):
    """(offset, opcode, length) of each record from `start` to the footer."""
    pos = start
    while pos + 9 <= len(data):
        op, length = data[pos], struct.unpack_from("<Q", data, pos + 1)[0]
        yield pos, op, length
        if op == 0x02 or length > len(data) - pos - 9:
            return
        pos += 9 + length


def edge_seeds(plain, packed):
    """Offsets and lengths at, just before and past the end of the file or of their record,
    with the summary CRC cleared ("not computed") so that the reader must check each one."""
    top = 2**64 - 1

    def summary_start(data):
        return struct.unpack_from("<Q", data, len(data) - 28)[0]

    def first(data, op, start=8):
        return next(pos for pos, o, _ in mcap_records(data, start) if o == op)

    def patch(data, at, fmt, value):
        out = bytearray(data[:-12] + b"\0\0\0\0" + data[-8:])
        struct.pack_into(fmt, out, at, value)
        return bytes(out)

    seeds = {}
    for name, data in (("plain", plain), ("zstd", packed)):
        size, summary = len(data), summary_start(data)
        index = first(data, 0x08, summary)
        index_len = struct.unpack_from("<Q", data, index + 1)[0]
        chunk = first(data, 0x06)
        attachment = first(data, 0x09)
        statistics = first(data, 0x0B, summary)
        edges = {
            "chunk_index_at_top": (index + 9 + 16, "<Q", top - 7),
            "chunk_index_at_last_byte": (index + 9 + 16, "<Q", size - 1),
            "chunk_index_at_end": (index + 9 + 16, "<Q", size),
            "chunk_index_length_top": (index + 9 + 24, "<Q", top),
            "chunk_index_map_top": (index + 9 + 32, "<I", 2**32 - 1),
            "chunk_index_expands_top": (index + 9 + index_len - 8, "<Q", top),
            "summary_at_footer": (size - 28, "<Q", size - 37),
            "summary_at_end": (size - 28, "<Q", size),
            "summary_at_top": (size - 28, "<Q", top - 7),
            "summary_record_to_footer_plus_one": (summary + 1, "<Q", size - 37 - summary - 8),
            "statistics_count_top": (statistics + 9, "<Q", top),
            "header_to_end": (9, "<Q", size - 17),
            "header_past_end": (9, "<Q", size - 16),
            "chunk_to_end": (chunk + 1, "<Q", size - chunk - 9),
            "chunk_past_end": (chunk + 1, "<Q", size - chunk - 8),
            "chunk_records_top": (chunk + 9 + 28 + 4 + (4 if name == "zstd" else 0), "<Q", top),
            "chunk_expands_past_limit": (chunk + 9 + 16, "<Q", (64 << 20) + 1),
            "attachment_data_top": (attachment + 9 + 16 + 4 + 33 + 4 + 16, "<Q", top),
        }
        for edge, (at, fmt, value) in edges.items():
            seeds["edge_%s_%s" % (name, edge)] = patch(data, at, fmt, value)
        topic = data.index(b"/kova/temperature")
        seeds["edge_%s_topic_not_utf8" % name] = patch(data, topic + 1, "<B", 0xFF)
    seeds["edge_zstd_many_small_messages"] = small_message_bomb(plain)
    return seeds


def small_message_bomb(plain):
    """A chunk of 64 KiB of the smallest message records, a few dozen bytes as zstd."""
    import zstandard

    out = bytearray(plain[:8])
    found = {}
    for pos, op, length in mcap_records(plain):
        if op in (0x01, 0x03, 0x04) and op not in found:
            found[op] = plain[pos:pos + 9 + length]
    out += found[0x01] + found[0x03] + found[0x04]
    channel = struct.unpack_from("<H", found[0x04], 9)[0]
    one = b"\x05" + struct.pack("<QHIQQ", 22, channel, 0, 0, 0)
    records = one * ((1 << 16) // len(one))
    body = zstandard.ZstdCompressor(level=19).compress(records)
    content = struct.pack("<QQQI", 0, 0, len(records), 0) + struct.pack("<I", 4) + b"zstd"
    content += struct.pack("<Q", len(body)) + body
    return bytes(out) + b"\x06" + struct.pack("<Q", len(content)) + content


def recorder_seeds():
    """Two frame sets of a tiny virtual camera through the library's own recorder, when
    the module is importable (PYTHONPATH=build/python)."""
    try:
        import tempfile

        import kova_tofcam_native as kova
        from kova_tofcam_native import virtual
    except ImportError:
        return {}
    seeds = {}
    with tempfile.TemporaryDirectory() as tmp, virtual.VirtualCamera(width=4, height=2, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        for compression in ("none", "zstd"):
            path = os.path.join(tmp, compression + ".mcap")
            with kova.Recorder(cam, path, processed=True, compression=compression):
                cam.captureFrame()
                cam.captureFrame()
            with open(path, "rb") as f:
                seeds["recorder_" + compression] = f.read()
        cam.close()
    return seeds


if __name__ == "__main__":
    write("calibration", calibration_seeds())
    write("hwmon", hwmon_seeds())
    write("frames", frames_seeds())
    write("mcap", mcap_seeds())
