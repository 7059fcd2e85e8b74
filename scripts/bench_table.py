"""Prints the ratio table of one benchmark run (medians, one process, side by side)."""
import json
import re
import sys

# Counters of the recording benchmarks the table reads besides the per-frame ones.
RECORD_COUNTERS = ("x_write_floor", "cpu_x_write_floor", "file_fraction_of_raw", "bytes_per_second",
                   "floor_bytes_per_second")


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        # Timing options are appended to the name; the table uses the plain one.
        for suffix in ("/real_time", "/process_time"):
            name = name.replace(suffix, "")
        name = re.sub(r"/iterations:\d+", "", name)
        if b.get("aggregate_name", "median") != "median":
            continue
        t = b["cpu_time"]
        unit = b.get("time_unit", "ns")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[unit]
        counters = {k: v for k, v in b.items() if k.endswith("per_frame") or k == "fps" or k in RECORD_COUNTERS}
        out[name] = {"us": t * scale, "real_us": b["real_time"] * scale, "counters": counters}
    return out


# Stages that do per-pixel work: (images written, images moved) per run. The target of
# at most 3 x memcpy per image written holds for the element-wise stages in TARGETED;
# the others (filters with state, the stitch, the square root of the amplitude, the
# grayscale corrections) are listed for comparison (the Kalman filter also updates its
# two state images in place). Images moved
# counts everything read or written in 16-bit images (the float phase image counts
# twice); the time per image moved, against memcpy's one read and one write, shows how
# close a stage with several inputs runs to the speed of the memory system.
ELEMENTWISE = {
    "Shift": (1, 2), "SplitStack": (1, 2), "Subtract": (1, 3), "Amplitude": (1, 3), "SaturationMask": (1, 5),
    "MergeErrorMasks": (1, 4), "ApplyErrorMask": (1, 3), "ErrorToZero": (1, 2), "HDRSelectionMask": (1, 4),
    "Stitch": (1, 5), "PhaseErrorLUTCompensation": (1, 2), "PhaseOffsetCompensation": (1, 3),
    "LinearTempCompensation": (1, 2), "PhaseToDistance": (1, 2), "DSNUCompensation": (1, 3),
    "PRNUCompensation": (1, 3), "TemporalFilter": (1, 3), "KalmanFilter": (3, 7), "InterferenceMask": (1, 6),
    "MinAmplitudeMask": (1, 2), "Latch": (1, 4), "SinkPhaseConversion": (1, 3),
}
TARGETED = {
    "Shift", "Subtract", "SaturationMask", "MinAmplitudeMask", "HDRSelectionMask", "InterferenceMask",
    "MergeErrorMasks", "ApplyErrorMask", "ErrorToZero", "PhaseErrorLUTCompensation", "PhaseOffsetCompensation",
    "LinearTempCompensation", "PhaseToDistance", "SinkPhaseConversion",
}
# The stages that compute in a DIST_AMP frame with the filters off: the distance graph
# and the filter graph's masks (the switched-off interference mask only clears its
# output, and the switched-off filters and latch pass their input on).
DIST_AMP_STAGES = ["Subtract", "Subtract", "Amplitude", "Atan2CORDIC", "PhaseErrorLUTCompensation",
                   "PhaseOffsetCompensation", "LinearTempCompensation", "PhaseToDistance",
                   "SaturationMask", "MinAmplitudeMask", "MergeErrorMasks", "ApplyErrorMask", "ApplyErrorMask"]


def main():
    m = medians(sys.argv[1])
    size = "640x480"

    def t(name):
        entry = m.get(f"{name}/{size}")
        return entry["us"] if entry else None

    def wall(name):
        entry = m.get(f"{name}/{size}")
        return entry["real_us"] if entry else None

    def floor_of(inputs):
        entry = m.get(f"BM_MemoryFloor/{size}/inputs:{inputs}")
        return entry["us"] if entry else None

    rows = []

    def ratio(label, num, den, limit, moved=None, floor=None):
        extra = "" if moved is None else f"{moved:.2f}"
        vs_floor = "" if floor is None else f"{floor:.2f}"
        target = "-" if limit is None else f"<= {limit}"
        if num is None or den is None or den == 0:
            rows.append((label, "n/a", target, "missing", extra, vs_floor))
            return
        r = num / den
        status = "info" if limit is None else ("ok" if r <= limit else "MISS")
        rows.append((label, f"{r:.2f}", target, status, extra, vs_floor))

    memcpy = t("BM_Memcpy")
    for stage, (written, moved) in ELEMENTWISE.items():
        per = "" if written == 1 else f" per image (x{written})"
        st = t(f"BM_Stage/{stage}")
        per_moved = st / (memcpy * moved / 2) if st is not None and memcpy else None
        # Against the bare cost of reading the same number of 16-bit images and writing one.
        # (The phase conversion's second "image" is the wider float output, not an input.)
        single = written == 1 and stage != "SinkPhaseConversion"
        floor = floor_of(moved - written) if single else None
        vs_floor = st / floor if st is not None and floor else None
        limit = 3.0 if stage in TARGETED else None
        ratio(f"{stage} / memcpy{per}", st, None if memcpy is None else memcpy * written, limit, per_moved, vs_floor)
    ratio("PhaseErrorLUT, 1024-entry table / memcpy", t("BM_StageVariant/PhaseErrorLUTCompensation_1024"), memcpy, None)
    ratio("Median3 / OpenCV medianBlur", t("BM_Stage/MedianFilter3"), t("BM_OpenCV_MedianBlur3"), 1.0)
    ratio("Average3 / OpenCV blur", t("BM_Stage/AverageFilter3"), t("BM_OpenCV_Blur3"), 1.0)
    ratio("CORDIC / OpenCV phase", t("BM_Stage/Atan2CORDIC"), t("BM_OpenCV_Phase"), 6.0)
    stage_times = [t(f"BM_Stage/{s}") for s in DIST_AMP_STAGES]
    stage_sum = None if any(x is None for x in stage_times) else sum(stage_times)
    ratio("Frame DIST_AMP / sum of its stages", t("BM_Frame/DIST_AMP"), stage_sum, 1.25)
    # The one pass over the pixels against the stage graph on the same frames: CPU on one
    # thread, then wall time with two threads sharing each frame; and against the least
    # a distance frame must move (four DCS images read, three images written).
    for mode, limits in (("DIST_AMP", (0.70, 0.45, 6.0)), ("DIST_AMP_HDR", (None, None, None))):
        ratio(f"Frame {mode} / FrameGraph (CPU, 1 thread)", t(f"BM_Frame/{mode}"), t(f"BM_FrameGraph/{mode}"),
              limits[0])
        ratio(f"FrameThreads {mode} 2 / FrameGraph (wall)", wall(f"BM_FrameThreads/{mode}/2"),
              wall(f"BM_FrameGraph/{mode}"), limits[1])
        ratio(f"Frame {mode} / fused floor", t(f"BM_Frame/{mode}"), t("BM_FusedFloor"), limits[2])
    ratio("Frame AllFilters / Frame DIST_AMP", t("BM_Frame/DIST_AMP_AllFilters"), t("BM_Frame/DIST_AMP"), 4.0)
    # The library's CPU time; the emulated sensor's rendering and buffer filling, which a
    # real sensor does in hardware and by DMA, is left out (and shown with it below).
    capture = m.get(f"BM_Capture/DIST_AMP/{size}")
    library = capture["counters"].get("library_cpu_us_per_frame") if capture else None
    ratio("Capture library CPU per frame / Frame DIST_AMP", library, t("BM_Frame/DIST_AMP"), 1.3)
    ratio("Capture process CPU per frame / Frame DIST_AMP", t("BM_Capture/DIST_AMP"), t("BM_Frame/DIST_AMP"), None)
    # Point clouds: reading one distance image and writing x, y and z as floats is the
    # floor; the conversion also streams the ray table.
    cloud_floor = m.get(f"BM_MemoryFloor/{size}/cloud")
    ratio("PointCloud / floor (u16 in, 3 x f32 out)", t("BM_PointCloud"),
          cloud_floor["us"] if cloud_floor else None, 1.5)
    ratio("PointCloud ray table build / PointCloud", t("BM_PointCloudRayTable"), t("BM_PointCloud"), None)
    for inputs in range(2, 6):
        ratio(f"Memory floor, {inputs} images read / memcpy", floor_of(inputs), memcpy, None)

    def counter(name, key):
        entry = m.get(name)
        return entry["counters"].get(key) if entry else None

    def inverse(x):
        return 1.0 / x if x else None

    # Recording: the time to write a file against plain write() of as many bytes.
    for kind, limit in (("none", 1.3), ("zstd", None)):
        ratio(f"Record {kind} / write() of the same bytes",
              counter(f"BM_Record/DIST_AMP/{size}/{kind}", "x_write_floor"), 1.0, limit)
    ratio("Record none CPU / write() CPU, same bytes",
          counter(f"BM_Record/DIST_AMP/{size}/none", "cpu_x_write_floor"), 1.0, None)
    ratio("Record zstd file size / raw frames", counter(f"BM_Record/DIST_AMP/{size}/zstd", "file_fraction_of_raw"), 1.0,
          None)
    # Frame rates compared as time per frame: replay no slower than live capture,
    # recording no more than 10% off the paced camera's rate.
    ratio("Replay / Capture, wall time per frame", inverse(counter(f"BM_Replay/DIST_AMP/{size}", "fps")),
          inverse(counter(f"BM_Capture/DIST_AMP/{size}", "fps")), 1.0)
    ratio("Replay of 16 sets / Capture, wall time per frame",
          inverse(counter(f"BM_Replay/DIST_AMP/{size}/16sets", "fps")),
          inverse(counter(f"BM_Capture/DIST_AMP/{size}", "fps")), None)
    ratio("Paced capture recording / not, time per frame",
          inverse(counter(f"BM_CapturePaced/DIST_AMP/{size}/recording", "fps")),
          inverse(counter(f"BM_CapturePaced/DIST_AMP/{size}", "fps")), 1.1)

    print(f"{'benchmark':50s} {'median us':>12s}")
    for name in sorted(m):
        extra = " ".join(f"{k}={v:.1f}" for k, v in m[name]["counters"].items())
        print(f"{name:50s} {m[name]['us']:12.1f} {extra}")
    print()
    print(f"{'ratio':47s} {'value':>8s} {'target':>9s}  {'status':7s} {'per image moved':>15s} {'x floor':>8s}")
    for label, value, target, status, extra, vs_floor in rows:
        print(f"{label:47s} {value:>8s} {target:>9s}  {status:7s} {extra:>15s} {vs_floor:>8s}")


if __name__ == "__main__":
    main()
