"""The figures of benchmark sections as JSON, for scripts/plot-bench.py.

A section holds its name and title, the unit of its values (higher is
better unless the section says lower_is_better), which implementations are
the peers that korvane's ratios are taken against (the best of them per
case), and one entry per case and implementation. A file holds one section
(write_section) or a list of them (write_sections).
"""

import json
from pathlib import Path


def section(name, title, unit, peers, results, lower_is_better=False):
    """results: iterable of (case, implementation, value)."""
    document = {
        "section": name,
        "title": title,
        "unit": unit,
        "peers": list(peers),
        "results": [{"case": case, "impl": impl, "value": float(value)} for case, impl, value in results],
    }
    if lower_is_better:
        document["lower_is_better"] = True
    return document


def write_section(path, name, title, unit, peers, results):
    Path(path).write_text(json.dumps(section(name, title, unit, peers, results), indent=1) + "\n")


def write_sections(path, sections):
    Path(path).write_text(json.dumps(list(sections), indent=1) + "\n")
