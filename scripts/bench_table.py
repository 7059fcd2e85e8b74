"""Prints the ratio table of one benchmark run (medians, one process, side by side)."""
import json
import sys


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        # Timing options are appended to the name; the table uses the plain one.
        for suffix in ("/real_time", "/process_time"):
            name = name.replace(suffix, "")
        if b.get("aggregate_name", "median") != "median":
            continue
        t = b["cpu_time"]
        unit = b.get("time_unit", "ns")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[unit]
        counters = {k: v for k, v in b.items() if k.endswith("per_frame") or k == "fps"}
        out[name] = {"us": t * scale, "counters": counters}
    return out


# Element-wise stages and the number of images each writes per run (the Kalman filter
# also updates its two state images in place).
ELEMENTWISE = {
    "Shift": 1, "SplitStack": 1, "Subtract": 1, "Amplitude": 1, "SaturationMask": 1, "MergeErrorMasks": 1,
    "ApplyErrorMask": 1, "ErrorToZero": 1, "HDRSelectionMask": 1, "Stitch": 1,
    "PhaseErrorLUTCompensation": 1, "PhaseOffsetCompensation": 1, "LinearTempCompensation": 1,
    "PhaseToDistance": 1, "DSNUCompensation": 1, "PRNUCompensation": 1, "TemporalFilter": 1, "KalmanFilter": 3,
    "InterferenceMask": 1, "MinAmplitudeMask": 1, "Latch": 1, "SinkPhaseConversion": 1,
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

    rows = []

    def ratio(label, num, den, limit):
        if num is None or den is None or den == 0:
            rows.append((label, "n/a", f"<= {limit}", "missing"))
            return
        r = num / den
        rows.append((label, f"{r:.2f}", f"<= {limit}", "ok" if r <= limit else "MISS"))

    memcpy = t("BM_Memcpy")
    for stage, images in ELEMENTWISE.items():
        per = "" if images == 1 else f" per image (x{images})"
        ratio(f"{stage} / memcpy{per}", t(f"BM_Stage/{stage}"), None if memcpy is None else memcpy * images, 3.0)
    ratio("Median3 / OpenCV medianBlur", t("BM_Stage/MedianFilter3"), t("BM_OpenCV_MedianBlur3"), 1.0)
    ratio("Average3 / OpenCV blur", t("BM_Stage/AverageFilter3"), t("BM_OpenCV_Blur3"), 1.0)
    ratio("CORDIC / OpenCV phase", t("BM_Stage/Atan2CORDIC"), t("BM_OpenCV_Phase"), 6.0)
    stage_times = [t(f"BM_Stage/{s}") for s in DIST_AMP_STAGES]
    stage_sum = None if any(x is None for x in stage_times) else sum(stage_times)
    ratio("Frame DIST_AMP / sum of its stages", t("BM_Frame/DIST_AMP"), stage_sum, 1.25)
    ratio("Frame AllFilters / Frame DIST_AMP", t("BM_Frame/DIST_AMP_AllFilters"), t("BM_Frame/DIST_AMP"), 4.0)
    ratio("Capture CPU per frame / Frame DIST_AMP", t("BM_Capture/DIST_AMP"), t("BM_Frame/DIST_AMP"), 1.3)

    print(f"{'benchmark':50s} {'median us':>12s}")
    for name in sorted(m):
        extra = " ".join(f"{k}={v:.1f}" for k, v in m[name]["counters"].items())
        print(f"{name:50s} {m[name]['us']:12.1f} {extra}")
    print()
    print(f"{'ratio':45s} {'value':>8s} {'target':>9s}  status")
    for label, value, target, status in rows:
        print(f"{label:45s} {value:>8s} {target:>9s}  {status}")


if __name__ == "__main__":
    main()
