#!/usr/bin/env python3
"""Merges benchmark figures into one JSON file and draws them as a PNG.

  plot-bench.py OUT_DIR [SECTION_FILE...]

Each SECTION_FILE holds a section or a list of sections written by
bench/results.py, or Google Benchmark's JSON output of bench_protocols
(--benchmark_out). The sections
given replace those of the same name in OUT_DIR/bench.json, so that a run
of some sections keeps the figures of the others; OUT_DIR/bench.png then
shows every section of bench.json: one panel per section, grouped bars of
korvane and its peers per case, and over each korvane bar its figure
relative to the best peer of that case (the highest, or the lowest in a
section marked lower_is_better).
"""

import datetime
import json
import math
import os
import platform
import sys
from pathlib import Path

ORDER = ["values", "memory", "protocols", "client", "server"]


def protocols_section(document):
    """Google Benchmark output of bench_protocols: the best CPU time of each
    benchmark over its repetitions, as records per second."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    best = {}
    for run in document["benchmarks"]:
        if run.get("run_type", "iteration") != "iteration":
            continue
        seconds = run["cpu_time"] * scale[run.get("time_unit", "ns")]
        name = run.get("run_name", run["name"])
        best[name] = min(best.get(name, seconds), seconds)
    names = {"korvane": "korvane", "apache": "Apache (static)", "apache_virtual": "Apache (virtual)"}
    results = []
    for name, seconds in best.items():
        protocol, op, impl = name.split("/")
        results.append({"case": f"{protocol} {op}", "impl": names.get(impl, impl), "value": 1.0 / seconds})
    return {
        "section": "protocols",
        "title": "C++ codecs: one record, korvane and Apache Thrift's C++ library",
        "unit": "records/s",
        "peers": ["Apache (static)", "Apache (virtual)"],
        "results": results,
    }


def load_sections(path):
    document = json.loads(Path(path).read_text())
    if isinstance(document, list):
        return document
    return [protocols_section(document) if "benchmarks" in document else document]


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def merge(out_dir, paths):
    target = out_dir / "bench.json"
    merged = json.loads(target.read_text()) if target.exists() else {"sections": {}}
    for path in paths:
        for section in load_sections(path):
            section["measured"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
            merged["sections"][section["section"]] = section
    merged["machine"] = {"cpu": cpu_model(), "usable_cpus": len(os.sched_getaffinity(0)),
                         "python": platform.python_version(), "system": platform.platform()}
    target.write_text(json.dumps(merged, indent=1) + "\n")
    return merged


def ordered(items):
    seen = []
    for item in items:
        if item not in seen:
            seen.append(item)
    return seen


def draw_panel(ax, section):
    import matplotlib.ticker as ticker

    rows = section["results"]
    cases = ordered(r["case"] for r in rows)
    impls = ordered(r["impl"] for r in rows)
    value = {(r["case"], r["impl"]): r["value"] for r in rows}
    peers = [p for p in section["peers"] if p in impls]
    lower_is_better = section.get("lower_is_better", False)
    width = 0.8 / len(impls)
    colours = {}
    ours = [i for i in impls if i.startswith("korvane")]
    theirs = [i for i in impls if not i.startswith("korvane")]
    blues = ["#1f4e9e", "#3f7fd1", "#7fb0ea", "#a9c9f0"]
    others = ["#d9822b", "#e8b04a", "#8c8c8c", "#b05a5a", "#6a9a5b", "#bbbbbb"]
    for i, impl in enumerate(ours):
        colours[impl] = blues[i % len(blues)]
    for i, impl in enumerate(theirs):
        colours[impl] = others[i % len(others)]
    top = max(value.values())
    for j, impl in enumerate(impls):
        xs = [c + (j - (len(impls) - 1) / 2) * width for c in range(len(cases))]
        heights = [value.get((case, impl), 0.0) for case in cases]
        ax.bar(xs, heights, width * 0.92, label=impl, color=colours[impl])
        if impl not in ours or not peers:
            continue
        for x, case, height in zip(xs, cases, heights):
            figures = [value[case, p] for p in peers if value.get((case, p), 0.0) > 0]
            best_peer = (min if lower_is_better else max)(figures, default=0.0)
            if height > 0 and best_peer > 0:
                ax.text(x, height * 1.08, f"{height / best_peer:.2f}\u00d7", ha="center", va="bottom",
                        rotation=90, fontsize=7)
    ax.set_yscale("log")
    # Bars start at the power of ten below the smallest value, the same for
    # every bar of the panel, so that their heights compare.
    lowest = min(v for v in value.values() if v > 0)
    # (well below: a bar just above the bottom line would not show).
    ax.set_ylim(bottom=10 ** math.floor(math.log10(lowest / 2)), top=top * 12)
    ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:,.0f}" if v >= 1 else f"{v:g}"))
    ax.set_xticks(range(len(cases)))
    ax.set_xticklabels(cases, fontsize=8)
    ax.set_ylabel(section["unit"] + " (log)")
    subtitle = "labels: korvane / best of " + ", ".join(peers) if peers else ""
    if lower_is_better:
        subtitle += "; lower is better"
    ax.set_title(f"{section['title']}\n{subtitle}", fontsize=9)
    ax.legend(fontsize=7, ncol=min(len(impls), 4), loc="upper left")
    ax.grid(axis="y", which="major", alpha=0.3)


def plot(merged, png):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sections = [merged["sections"][name] for name in ORDER if name in merged["sections"]]
    sections += [s for name, s in merged["sections"].items() if name not in ORDER]
    if not sections:
        raise SystemExit("plot-bench: no sections to draw")
    fig, axes = plt.subplots(len(sections), 1, figsize=(13, 4.2 * len(sections)), squeeze=False)
    for ax, section in zip(axes[:, 0], sections):
        draw_panel(ax, section)
    machine = merged["machine"]
    fig.suptitle(f"korvane benchmarks ({machine['cpu']}, {machine['usable_cpus']} usable CPUs, "
                 f"Python {machine['python']}); higher is better unless a panel says otherwise", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.98))
    fig.savefig(png, dpi=90)
    plt.close(fig)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    out_dir = Path(sys.argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    merged = merge(out_dir, sys.argv[2:])
    plot(merged, out_dir / "bench.png")
    print(f"plot-bench: figures in {out_dir / 'bench.json'}, plot in {out_dir / 'bench.png'}")


if __name__ == "__main__":
    main()
