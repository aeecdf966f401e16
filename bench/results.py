"""The figures of one benchmark section as JSON, for scripts/plot-bench.py.

A section file holds the section's name and title, the unit of its values
(higher is better), which implementations are the peers that korvane's
ratios are taken against (the best of them per case), and one entry per
case and implementation.
"""

import json
from pathlib import Path


def write_section(path, section, title, unit, peers, results):
    """results: iterable of (case, implementation, value)."""
    document = {
        "section": section,
        "title": title,
        "unit": unit,
        "peers": list(peers),
        "results": [{"case": case, "impl": impl, "value": float(value)} for case, impl, value in results],
    }
    Path(path).write_text(json.dumps(document, indent=1) + "\n")
