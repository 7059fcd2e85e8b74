"""Prints the ratio table of one benchmark run (medians, one process, side by side)."""
import json
import sys


def medians(path):
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("aggregate_name", "median") != "median":
            continue
        t = b["cpu_time"]
        unit = b.get("time_unit", "ns")
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[unit]
        out[name] = {"us": t * scale, "counters": {k: v for k, v in b.items() if k.endswith("per_frame")}}
    return out


ELEMENTWISE = [
    "Shift", "Subtract", "SaturationMask", "MergeErrorMasks", "ApplyErrorMask", "ErrorToZero",
    "PhaseErrorLUTCompensation", "PhaseOffsetCompensation", "LinearTempCompensation", "PhaseToDistance",
    "SinkPhaseConversion",
]
DIST_AMP_STAGES = ["Subtract", "Subtract", "Amplitude", "Atan2CORDIC", "PhaseErrorLUTCompensation",
                   "PhaseOffsetCompensation", "LinearTempCompensation", "PhaseToDistance"]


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
    for stage in ELEMENTWISE:
        ratio(f"{stage} / memcpy", t(f"BM_Stage/{stage}"), memcpy, 3.0)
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
