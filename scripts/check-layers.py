#!/usr/bin/env python3
"""Checks that includes run only downwards between the rooms of src/python
(boundary, schema, values, types, then client, server, the class layer and
the module glue) and that the Python-free core never includes anything of
src/python."""
import pathlib
import re
import sys

RANK = {"boundary": 0, "schema": 1, "values": 2, "types": 3, "client": 4, "server": 4, "classes": 4}
root = pathlib.Path(__file__).resolve().parent.parent
bad = []
for path in sorted((root / "src").rglob("*.[ch]pp")):
    rel = path.relative_to(root / "src").parts
    text = path.read_text()
    if rel[0] not in ("python", "module.cpp"):
        if '#include "python/' in text:
            bad.append(f"{path.relative_to(root)}: the core includes src/python")
        continue
    room = rel[1] if rel[0] == "python" and len(rel) > 2 else None
    if room not in RANK:
        continue  # the module glue at the root of src/python may use every room
    for match in re.finditer(r'#include "python/([^"/]+)/', text):
        target = match.group(1)
        if RANK.get(target, len(RANK)) > RANK[room]:
            bad.append(f"{path.relative_to(root)}: {room}/ includes {target}/")
for line in bad:
    print(line)
if bad:
    sys.exit(f"check-layers: {len(bad)} include(s) run upwards")
print("check-layers: includes run downwards only")
