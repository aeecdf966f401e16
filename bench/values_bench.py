"""Serialisation benchmark: korvane against Apache Thrift's Python library
(pure Python and its C accelerator), measured in the same run.

Prints operations per second and ratios against the fastest peer, then the
peak memory of decoding messages of about 50 MB (and a small hostile one);
then the time and memory of assigning a large list to fields.
Usage: values_bench.py [--quick] [--memory-only] [--json PATH]
  --memory-only  skip the speed tables
  --json PATH    write the figures there as sections (bench/results.py)
"""

import gc
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import korvane

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import apache_thrift  # noqa: E402
from results import section, write_sections  # noqa: E402

from thrift.protocol import TBinaryProtocol, TCompactProtocol, TJSONProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

IDL = """
struct Tiny { 1: i32 id, 2: string name, 3: double score }
struct Address { 1: string street, 2: string city, 3: i32 zip }
struct Payload {
  1: bool active, 2: byte level, 3: i16 small, 4: i32 count, 5: i64 stamp, 6: double ratio,
  7: string title, 8: binary blob, 9: list<i32> numbers, 10: map<string, i64> counters,
  11: Address home, 12: list<Address> places, 13: set<string> tags
}
"""

PAYLOAD = {
    "active": True, "level": 3, "small": -12, "count": 123456, "stamp": 1_700_000_000_000, "ratio": 0.625,
    "title": "A representative payload with some text in it \u2603", "blob": bytes(range(200)),
    "numbers": list(range(-20, 60)),
    "counters": {f"counter-{i}": i * 1000 for i in range(12)},
    "home": {"street": "1 Main Street", "city": "Springfield", "zip": 12345},
    "places": [{"street": f"{i} Side Road", "city": "Shelbyville", "zip": 50000 + i} for i in range(8)],
    "tags": ["red", "green", "blue", "cyan"],
}
TINY = {"id": 7, "name": "seven", "score": 7.5}


def apache_objects(t):
    p = PAYLOAD
    addr = lambda d: t.Address(d["street"], d["city"], d["zip"])  # noqa: E731
    payload = t.Payload(p["active"], p["level"], p["small"], p["count"], p["stamp"], p["ratio"], p["title"], p["blob"],
                        p["numbers"], p["counters"], addr(p["home"]), [addr(a) for a in p["places"]], set(p["tags"]))
    return payload, t.Tiny(**TINY)


PAYLOAD_FIELDS = ["active", "level", "small", "count", "stamp", "ratio", "title", "blob", "numbers", "counters",
                  "home", "places", "tags"]
ADDRESS_FIELDS = ["street", "city", "zip"]
TINY_FIELDS = ["id", "name", "score"]


def read_payload(obj):
    """Reads every field as application code would: by name. The same
    function serves korvane instances and Apache's generated classes."""
    for name in PAYLOAD_FIELDS:
        getattr(obj, name)
    for address in [obj.home] + obj.places:
        for name in ADDRESS_FIELDS:
            getattr(address, name)


def read_tiny(obj):
    for name in TINY_FIELDS:
        getattr(obj, name)


def repetitions(fn, budget):
    """How many calls of fn take about a third of budget seconds."""
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed > budget / 10:
            return max(1, int(n * (budget / 3) / elapsed))
        n *= 4


def rates(fns, budget, rounds=3):
    """Operations per second of each of fns, best of `rounds`. Each round
    times every one of them in turn, so that a machine whose speed drifts
    during the run skews no row against the others."""
    reps = {label: repetitions(fn, budget) for label, fn in fns.items()}
    best = dict.fromkeys(fns, 0.0)
    for _ in range(rounds):
        for label, fn in fns.items():
            gc.collect()
            start = time.perf_counter()
            for _ in range(reps[label]):
                fn()
            best[label] = max(best[label], reps[label] / (time.perf_counter() - start))
    return best


def korvane_cases(struct, data, read_all):
    cases = {}
    for label, proto in [("korvane Binary", korvane.ProtocolType.Binary),
                         ("korvane Compact", korvane.ProtocolType.Compact),
                         ("korvane JSON", korvane.ProtocolType.JSON),
                         ("korvane StandardCompact", korvane.ProtocolType.StandardCompact),
                         ("korvane StandardJSON", korvane.ProtocolType.StandardJSON)]:
        raw = struct.serialize_with_protocol(data, proto)
        cases[label] = {
            "encode": (lambda p=proto: struct.serialize_with_protocol(data, p)),
            "decode": (lambda r=raw, p=proto: struct.deserialize_with_protocol(r, p)),
            "decode+read": (lambda r=raw, p=proto: read_all(struct.deserialize_with_protocol(r, p))),
            "size": len(raw),
        }
    return cases


def class_cases(struct, cls, data, read_all):
    """The classes of korvane.load() over the same bytes: korvane.serialize
    of an instance whose fields were all read (held as Python objects, as an
    application's would be), korvane.deserialize, and reading every field."""
    cases = {}
    for label, proto in [("korvane classes Binary", korvane.ProtocolType.Binary),
                         ("korvane classes Compact", korvane.ProtocolType.Compact)]:
        raw = struct.serialize_with_protocol(data, proto)
        obj = korvane.deserialize(cls, raw, proto)
        read_all(obj)
        cases[label] = {
            "encode": (lambda o=obj, p=proto: korvane.serialize(o, p)),
            "decode": (lambda r=raw, p=proto: korvane.deserialize(cls, r, p)),
            "decode+read": (lambda r=raw, p=proto: read_all(korvane.deserialize(cls, r, p))),
            "size": len(raw),
        }
    return cases


def apache_cases(obj, read_all):
    cases = {}
    for label, factory in [
        ("Apache Binary (pure)", TBinaryProtocol.TBinaryProtocol),
        ("Apache Binary (C accel)", TBinaryProtocol.TBinaryProtocolAccelerated),
        ("Apache Compact (pure)", TCompactProtocol.TCompactProtocol),
        ("Apache Compact (C accel)", TCompactProtocol.TCompactProtocolAccelerated),
        ("Apache JSON (pure)", TJSONProtocol.TJSONProtocol),
    ]:
        def encode(f=factory):
            buf = TTransport.TMemoryBuffer()
            obj.write(f(buf))
            return buf.getvalue()

        raw = encode()

        def decode(r=raw, f=factory):
            out = type(obj)()
            out.read(f(TTransport.TMemoryBuffer(r)))
            return out

        cases[label] = {"encode": encode, "decode": decode,
                        "decode+read": (lambda d=decode: read_all(d())), "size": len(raw)}
    return cases


def check_accelerator_used(obj):
    """The accelerated protocols fall back to pure Python silently; make sure
    the C module really does the work, both ways."""
    for factory in (TBinaryProtocol.TBinaryProtocolAccelerated, TCompactProtocol.TCompactProtocolAccelerated):
        calls = []
        buf = TTransport.TMemoryBuffer()
        proto = factory(buf)
        if proto._fast_encode is None or proto._fast_decode is None:
            sys.exit(f"{factory.__name__}: thrift.protocol.fastbinary is not available")
        encode = proto._fast_encode
        proto._fast_encode = lambda *a: calls.append(1) or encode(*a)
        obj.write(proto)
        reader = factory(TTransport.TMemoryBuffer(buf.getvalue()))
        decode = reader._fast_decode
        reader._fast_decode = lambda *a: calls.append(1) or decode(*a)
        type(obj)().read(reader)
        if len(calls) != 2:
            sys.exit(f"{factory.__name__} does not use thrift.protocol.fastbinary")


def run_table(title, cases, budget):
    ops = ["encode", "decode", "decode+read"]
    results = {label: {} for label in cases}
    for op in ops:
        for label, value in rates({label: c[op] for label, c in cases.items()}, budget).items():
            results[label][op] = value
    peers = [label for label in results if label.startswith("Apache")]
    best = {op: max(results[p][op] for p in peers) for op in ops}
    print(f"\n{title}")
    print(f"{'':26}{'bytes':>7}" + "".join(f"{op:>14}{'x best peer':>12}" for op in ops))
    for label, r in results.items():
        row = f"{label:26}{cases[label]['size']:>7}"
        for op in ops:
            row += f"{r[op]:>14,.0f}{r[op] / best[op]:>11.2f}x"
        print(row)
    return results


def speed_report(budget):
    """Prints the speed tables; returns their figures as a section."""
    figures = []
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    with tempfile.TemporaryDirectory() as tmp:
        ttypes, _ = apache_thrift.generate(IDL, Path(tmp), "benchvalues")
    payload_obj, tiny_obj = apache_objects(ttypes)
    check_accelerator_used(payload_obj)
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "bench_values.thrift").write_text(IDL)
        loaded = korvane.load(Path(tmp) / "bench_values.thrift")
    for title, short, struct, data, obj, read_all in [
        ("Representative payload (ops/s)", "payload", parser.get_struct("Payload"), PAYLOAD, payload_obj,
         read_payload),
        ("Tiny 3-field struct (ops/s)", "tiny", parser.get_struct("Tiny"), TINY, tiny_obj, read_tiny),
    ]:
        cases = korvane_cases(struct, data, read_all)
        cases.update(class_cases(struct, getattr(loaded, struct.name), data, read_all))
        cases.update(apache_cases(obj, read_all))
        results = run_table(title, cases, budget)
        figures += [(f"{short} {op}", label, rates[op]) for op in ("encode", "decode", "decode+read")
                    for label, rates in results.items()]
    return section("values", "Python serialisation: korvane and Apache Thrift's Python library", "operations/s",
                   [label for label in cases if label.startswith("Apache")], figures)


# Peak memory of decoding large messages, korvane and Apache's C accelerator
# measured alike: each in a fresh child process (VmHWM, unlike ru_maxrss,
# starts afresh at exec) that imports its library and sets up the schema,
# notes its resident size, loads the input, decodes it, then reads every
# field of every element with the same loop. The figure is the peak over
# that resident size divided by the input size, so the input itself counts
# as 1x and an implementation that decodes into nothing scores 1.
MEMORY_IDL = """
struct Small { 1: i32 id, 2: string name, 3: double score }
struct Empty {}
struct SmallList { 1: list<Small> v }
struct StringMap { 1: map<string, i32> v }
struct I64List { 1: list<i64> v }
struct StringList { 1: list<string> v }
struct BinaryList { 1: list<binary> v }
struct EmptyList { 1: list<Empty> v }
"""

MB = 50_000_000
# case, struct, element reader, value of field v (its Binary encoding is about the size given).
MEMORY_CASES = [
    ("list<Small>", "SmallList", "fields",
     lambda: [{"id": i, "name": f"n{i:09d}", "score": i * 0.25} for i in range(MB // 36)]),
    ("map<string,i32>", "StringMap", "items", lambda: {f"k{i:09d}": i for i in range(MB // 18)}),
    ("list<i64>", "I64List", "elements", lambda: [i * 7919 for i in range(MB // 8)]),
    ("list<string>", "StringList", "elements", lambda: [f"s{i:011d}" for i in range(MB // 16)]),
    ("list<binary>", "BinaryList", "elements", lambda: [b"x" * 100] * (MB // 104)),
    # Hostile: each element of the list is a single stop byte.
    ("list<Empty> (hostile)", "EmptyList", "elements", lambda: [{}] * 2_100_000),
]

MEMORY_CHILD = r"""
import sys
impl, struct, reader, path, peer_dir = sys.argv[1:]

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

if impl == "korvane":
    import korvane
    parser = korvane.ThriftParser()
    parser.parse(sys.stdin.read())
    decode = parser.get_struct(struct).deserialize
else:
    sys.path.insert(0, peer_dir)
    import importlib
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport
    cls = getattr(importlib.import_module("benchmemory.ttypes"), struct)
    def decode(raw):
        # The accelerated protocol falls back to pure Python silently.
        proto = TBinaryProtocol.TBinaryProtocolAccelerated(TTransport.TMemoryBuffer(raw))
        fast, used = proto._fast_decode, []
        if fast is None:
            sys.exit("thrift.protocol.fastbinary is not available")
        proto._fast_decode = lambda *args: used.append(1) or fast(*args)
        out = cls()
        out.read(proto)
        if not used:
            sys.exit("the generated code does not use thrift.protocol.fastbinary")
        return out

def read(value):
    if reader == "fields":
        for element in value:
            element.id, element.name, element.score
    elif reader == "items":
        for key, item in value.items():
            pass
    else:
        for element in value:
            pass

base = status("VmRSS")
raw = open(path, "rb").read()
message = decode(raw)
decoded = status("VmHWM")
read(message.v)
print(base, decoded, status("VmHWM"), len(raw))
"""


def memory_child(impl, struct, reader, path, peer_dir):
    """(input size, peak over the baseline after decoding, the same after reading everything), bytes."""
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, impl, struct, reader, path, peer_dir],
                         input=MEMORY_IDL, check=True, capture_output=True, text=True, env=os.environ).stdout
    base, decoded, read, size = (int(x) for x in out.split())
    return size, decoded - base, read - base


# Assigning a field: five instances each given the same list of 300,000
# strings, in a fresh child per library; the time taken and the resident
# memory kept afterwards (the list itself exists before).
ASSIGN_CHILD = r"""
import sys, time
impl, peer_dir = sys.argv[1:]

def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024

if impl == "korvane":
    import korvane
    parser = korvane.ThriftParser()
    parser.parse(sys.stdin.read())
    make = parser.get_struct("StringList")
else:
    sys.path.insert(0, peer_dir)
    from benchmemory.ttypes import StringList as make
big = [f"name-{i:08d}" for i in range(300_000)]
kept = []
base = rss()
start = time.perf_counter()
for _ in range(5):
    instance = make()
    instance.v = big
    kept.append(instance)
print(time.perf_counter() - start, rss() - base)
"""


def assignment_report(peer_dir):
    print("\nFive assignments of one list of 300,000 strings (each to a new instance)")
    print(f"{'library':24}{'seconds':>9}{'MiB kept':>10}")
    for impl, name in (("korvane", "korvane"), ("apache", "Apache (generated class)")):
        out = subprocess.run([sys.executable, "-c", ASSIGN_CHILD, impl, peer_dir], input=MEMORY_IDL, check=True,
                             capture_output=True, text=True, env=os.environ).stdout
        seconds, kept = out.split()
        print(f"{name:24}{float(seconds):>9.4f}{int(kept) / 2**20:>10.1f}")


def memory_report():
    """Prints the table; returns its figures as a section."""
    parser = korvane.ThriftParser()
    parser.parse(MEMORY_IDL)
    figures = []
    print("\nPeak memory decoding Binary messages, over the input size (input included, 1x)")
    print(f"{'case':24}{'input MB':>9}{'korvane decode':>16}{'decode+read':>13}{'Apache accel':>14}")
    with tempfile.TemporaryDirectory() as tmp:
        apache_thrift.generate(MEMORY_IDL, Path(tmp), "benchmemory")
        for case, struct, reader, value in MEMORY_CASES:
            path = os.path.join(tmp, "input")
            Path(path).write_bytes(parser.get_struct(struct).serialize({"v": value()}))
            size, decoded, read = memory_child("korvane", struct, reader, path, tmp)
            _, _, apache = memory_child("apache", struct, reader, path, tmp)
            row = [("korvane decode", decoded), ("korvane decode+read", read), ("Apache (C accel)", apache)]
            figures += [(case, impl, peak / size) for impl, peak in row]
            print(f"{case:24}{size / 1e6:>9.1f}{decoded / size:>15.2f}x{read / size:>12.2f}x{apache / size:>13.2f}x")
        assignment_report(tmp)
    return section("memory", "Peak memory decoding Binary messages of about 50 MB (the hostile one 2.1 MB)",
                   "peak over the input size (x)", ["Apache (C accel)"], figures, lower_is_better=True)


def main():
    budget = 0.3 if "--quick" in sys.argv else 1.0
    json_path = sys.argv[sys.argv.index("--json") + 1] if "--json" in sys.argv else None
    sections = [] if "--memory-only" in sys.argv else [speed_report(budget)]
    sections.append(memory_report())
    if json_path:
        write_sections(json_path, sections)


if __name__ == "__main__":
    main()
