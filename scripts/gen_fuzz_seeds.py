"""Writes the seed inputs of the fuzz targets that take structured input:
fuzz/seeds/{schema,json_document,framer_binary,framer_json,framer_std_compact}/. Needs the
built module:

    PYTHONPATH=build /usr/bin/python3 scripts/gen_fuzz_seeds.py

The schema is the one in fuzz/schema.hpp, read from there."""

import json
import math
import os
import re
import struct
import sys

import korvane

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEEDS = os.path.join(ROOT, "fuzz", "seeds")
Binary, Compact, JSON = korvane.ProtocolType.Binary, korvane.ProtocolType.Compact, korvane.ProtocolType.JSON
StandardCompact = korvane.ProtocolType.StandardCompact
PROTOCOLS = {"binary": (0, Binary), "compact": (1, Compact), "json": (2, JSON)}

with open(os.path.join(ROOT, "fuzz", "schema.hpp")) as f:
    SCHEMA = re.search(r'R"\((.*?)\)"', f.read(), re.S).group(1)

# The same ids with other wire types, and ids the schema does not know.
SKEWED = """
struct Odd { 1: string x }
struct Skewed {
  1: string b, 2: double y, 3: list<i16> h, 4: string i, 5: i32 l, 6: i64 d, 7: i32 s, 8: map<i32, i32> bin,
  9: list<string> li, 10: list<string> ss, 11: map<i32, Odd> ms, 12: i32 leaf, 16: string next,
  40: bool u_b, 41: byte u_y, 42: double u_d, 43: string u_s, 44: binary u_bin, 45: list<Odd> u_l,
  46: set<i64> u_set, 47: map<string, list<Odd>> u_m, 48: Odd u_struct,
}
"""

LEAF = {"n": -7, "s": "caf\u00e9", "b": b"\x00\xff"}
FULL = {
    "b": True, "y": -128, "h": 32767, "i": -(2 ** 31), "l": 2 ** 63 - 1, "d": -0.5, "s": "text \"q\"\n",
    "bin": b"\x01\x02\xfe", "li": [1, -1, 2 ** 31 - 1], "ss": ["a", ""], "ms": {"k": LEAF}, "leaf": LEAF,
    "nested": [[1, 2], []], "mb": {3: [b"", b"x"]}, "color": 2, "next": {"i": 5, "next": {"s": "deep"}},
    "ld": [math.inf, -math.inf, 1e-300], "lb": [True, False], "md": {b"\x00": 1.5}, "sl": [LEAF],
    "choice": {"leaf": LEAF}, "oops": {"message": "m", "code": 3}, "children": [{"b": False}, {}],
    "mbool": {True: -1}, "lm": [{1: 2}], "req": "r", "negative": -3, "sparse": 1 << 40,
}
SKEWED_VALUE = {
    "b": "not a bool", "y": 2.5, "h": [1], "i": "four", "l": 5, "d": 6, "s": 7, "bin": {1: 2},
    "li": ["x"], "ss": ["y"], "ms": {1: {"x": "o"}}, "leaf": 12, "next": "n",
    "u_b": True, "u_y": 1, "u_d": 1.0, "u_s": "not Base64!", "u_bin": b"\xff", "u_l": [{"x": "1"}],
    "u_set": [1], "u_m": {"k": [{"x": "2"}]}, "u_struct": {"x": "3"},
}


def deep(levels):
    value = {"i": 1}
    for _ in range(levels):
        value = {"next": value, "children": [{}]}
    return value


def write(folder, name, data):
    os.makedirs(os.path.join(SEEDS, folder), exist_ok=True)
    with open(os.path.join(SEEDS, folder, name), "wb") as f:
        f.write(data)


def parsed(text):
    parser = korvane.ThriftParser()
    parser.parse(text)
    return parser


def schema_seeds():
    everything = parsed(SCHEMA).get_struct("All")
    skewed = parsed(SKEWED).get_struct("Skewed")
    for name, (selector, protocol) in PROTOCOLS.items():
        prefix = bytes([selector])
        write("schema", f"{name}_full", prefix + everything.serialize_with_protocol(FULL, protocol))
        write("schema", f"{name}_empty", prefix + everything.serialize_with_protocol({}, protocol))
        write("schema", f"{name}_skewed", prefix + skewed.serialize_with_protocol(SKEWED_VALUE, protocol))
        write("schema", f"{name}_deep", prefix + everything.serialize_with_protocol(deep(40), protocol))


def plain(value):
    """A schema value as the payload shape spells it: binary as Base64."""
    if isinstance(value, bytes):
        import base64
        return base64.b64encode(value).decode()
    if isinstance(value, dict):
        return {plain_key(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return "Infinity" if value > 0 else "-Infinity"
    return value


def plain_key(key):
    if isinstance(key, bool):
        return "true" if key else "false"
    return plain(key) if isinstance(key, bytes) else str(key)


def json_document_seeds():
    everything = parsed(SCHEMA).get_struct("All")
    write("json_document", "payload_full", json.dumps({"payload": plain(FULL)}).encode())
    write("json_document", "payload_lenient", json.dumps({"payload": {
        "b": 1, "y": "300", "i": "12", "d": "NaN", "s": 5, "bin": "not Base64", "li": 3, "ms": [],
        "leaf": 3, "mbool": {"1": 2, "true": 3}, "md": {"AP8=": "-Infinity"}, "unknown": [1]}}).encode())
    write("json_document", "payload_bad_integer", b'{"payload": {"l": 1.5}}')
    write("json_document", "protocol_full", everything.serialize_with_protocol(FULL, JSON))
    skewed = parsed(SKEWED).get_struct("Skewed")
    write("json_document", "protocol_skewed", skewed.serialize_with_protocol(SKEWED_VALUE, JSON))


def i32(v):
    return struct.pack(">i", v)


def binary_call(name, seq, body):
    return i32(-0x7FFF0000 | 1) + i32(len(name)) + name + i32(seq) + body


def framer_seeds():
    pieces = bytes(8)  # seed of the piece sizes
    call = binary_call(b"add", 1, b"\x08\x00\x01" + i32(2) + b"\x08\x00\x02" + i32(3) + b"\x00")
    reply = b"\x80\x01\x00\x02" + i32(3) + b"add" + i32(1) + b"\x08\x00\x00" + i32(5) + b"\x00"
    # Byte 0: bit 0 server side, bit 1 framed.
    write("framer_binary", "buffered_call", bytes([1]) + pieces + call)
    write("framer_binary", "framed_call", bytes([3]) + pieces + i32(len(call)) + call)
    write("framer_binary", "buffered_reply", bytes([0]) + pieces + reply)
    write("framer_binary", "framed_reply_two", bytes([2]) + bytes([1] * 8) + (i32(len(reply)) + reply) * 2)
    write("framer_json", "call", bytes(9) + b'[1,"add",1,1,{"1":["i32",2],"2":["str","a]}\\""]}]')
    write("framer_json", "blanks_then_two", bytes([0]) + bytes([3] * 8) + b' \n\t[1,"ping",1,2,{}]{"x":[]}')
    # Standard Compact: a call and a reply whose result holds a struct, a
    # map, a list of bools, a long field header and a double, then the
    # next message.
    reply_struct = parsed("""
struct Inner { 1: i32 a }
struct Result { 0: Inner success, 1: map<string, i32> counts, 2: list<bool> flags, 100: double ratio }
""").get_struct("Result")
    body = reply_struct.serialize_with_protocol(
        {"success": {"a": 5}, "counts": {"k": 1}, "flags": [True, False], "ratio": 0.5}, StandardCompact)
    std_call = b"\x82\x21\x01\x03add\x15\x04\x15\x06\x00"
    std_reply = b"\x82\x41\x80\x01\x03add" + body
    write("framer_std_compact", "call", bytes([1]) + pieces + std_call)
    write("framer_std_compact", "reply_then_call", bytes([0]) + bytes([2] * 8) + std_reply + std_call)


if __name__ == "__main__":
    schema_seeds()
    json_document_seeds()
    framer_seeds()
    print("seeds written under", os.path.relpath(SEEDS), file=sys.stderr)
