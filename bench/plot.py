#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Plots output bandwidth against output size from the benchmark's JSON.

    /usr/bin/python3 bench/plot.py bench.json [numpy_compare.json] [out.png]

Uses the median aggregates when the benchmark ran with repetitions. Also
prints a Markdown table of the per-shape ratios.
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def medians(path):
    with open(path, encoding="utf-8") as source:
        report = json.load(source)
    rows = [b for b in report["benchmarks"] if b.get("aggregate_name") == "median"]
    if not rows:
        rows = [b for b in report["benchmarks"] if b.get("run_type") == "iteration"]
    return report.get("context", {}), rows


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    context, rows = medians(sys.argv[1])
    numpy_rows = []
    if len(sys.argv) > 2 and sys.argv[2].endswith(".json"):
        with open(sys.argv[2], encoding="utf-8") as source:
            numpy_rows = json.load(source)["rows"]
    out_png = sys.argv[3] if len(sys.argv) > 3 else "bench.png"

    shape_rows = [r for r in rows if not r["name"].startswith("threads/")]
    series = {"tolvek distfun_": [], "tolvek multfun_": [], "memset (non-zero)": [],
              "SSE2 fill": [], "widest fill": [], "plain walk": []}
    for r in shape_rows:
        size = r["out_bytes"]
        kernel = "distfun_" if r["name"].startswith("distfun_") else "multfun_"
        series["tolvek " + kernel].append((size, r["GBps"]))
        series["memset (non-zero)"].append((size, r["memset_GBps"]))
        if "sse2_fill_GBps" in r:
            series["SSE2 fill"].append((size, r["sse2_fill_GBps"]))
        if "wide_fill_GBps" in r and r.get("wide_fill_bytes", 16) > 16:
            series["widest fill"].append((size, r["wide_fill_GBps"]))
        if kernel == "distfun_":
            series["plain walk"].append((size, r["walk_GBps"]))
    for r in numpy_rows:
        series.setdefault("numpy " + r["kernel"], []).append((r["out_bytes"], r["numpy_GBps"]))

    styles = {"memset (non-zero)": dict(color="black", linestyle="--"),
              "SSE2 fill": dict(color="grey", linestyle=":"),
              "widest fill": dict(color="purple", linestyle=":"),
              "plain walk": dict(color="red", linestyle="none"),
              "numpy distfun_": dict(color="green", linestyle="none"),
              "numpy multfun_": dict(color="olive", linestyle="none")}
    plt.figure(figsize=(9, 5.5))
    for label, points in series.items():
        points.sort()
        if points:
            plt.plot([p[0] for p in points], [p[1] for p in points], marker="o", markersize=3,
                     label=label, **styles.get(label, {}))
    plt.xscale("log")
    plt.yscale("log")
    plt.xlabel("output bytes per call")
    plt.ylabel("GB/s of output")
    host = context.get("host_name", "")
    plt.title(f"tolvek output bandwidth ({context.get('num_cpus', '?')} CPUs "
              f"@ {context.get('mhz_per_cpu', '?')} MHz {host})")
    plt.grid(True, which="both", alpha=0.3)
    plt.legend()
    plt.tight_layout()
    plt.savefig(out_png, dpi=110)

    print("| benchmark | output | tolvek GB/s | memset GB/s | SSE2 fill GB/s | vs memset | "
          "vs SSE2 fill | vs widest fill | vs walk |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        name = r["name"].replace("/min_time:0.300", "").replace("/manual_time", "")
        name = name.replace("_median", "")
        size = r["out_bytes"] / 2**20
        walk = f"{r['vs_walk']:.1f}" if "vs_walk" in r else ""
        fill = f"{r['vs_sse2_fill']:.2f}" if "vs_sse2_fill" in r else ""
        fill_rate = f"{r['sse2_fill_GBps']:.1f}" if "sse2_fill_GBps" in r else ""
        wide = f"{r['vs_wide_fill']:.2f}" if "vs_wide_fill" in r else ""
        print(f"| {name} | {size:.2f} MiB | {r['GBps']:.1f} | {r['memset_GBps']:.1f} | "
              f"{fill_rate} | {r['vs_memset']:.2f} | {fill} | {wide} | {walk} |")
    print(f"wrote {out_png}", file=sys.stderr)


if __name__ == "__main__":
    main()
