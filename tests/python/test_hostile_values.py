"""Python values whose conversion runs user code that changes them, byte
buffers, and structures deep enough to strain the C stack."""

import array
import sys

import pytest

import korvane
from server_harness import run_child

IDL = """
struct Inner { 1: i32 a }
struct S { 1: binary b, 2: Inner inner, 3: list<i64> li, 4: map<string, i64> m }
"""

PRELUDE = f"""
import korvane, threading
parser = korvane.ThriftParser()
parser.parse({IDL!r})
S = parser.get_struct("S")
junk = []

def reuse_freed_memory():
    junk.extend(str(i) * 3 for i in range(20000))
"""

# Each body ends by printing what it saw; a use-after-free or a stack
# overflow shows as another output or a crashed child.
CRASHES = {
    "binary list cleared by __index__": ("""
class Clears:
    def __index__(self):
        items.clear()
        reuse_freed_memory()
        return 1
class Two:
    def __index__(self):
        return 2
items = [Clears()] + [Two() for _ in range(5000)]
try:
    S.serialize({"b": items})
except RuntimeError as e:
    print(e)
""", "sequence changed size during conversion"),
    "untyped binary list cleared by __index__": ("""
class Clears:
    def __index__(self):
        items.clear()
        reuse_freed_memory()
        return 1
items = [Clears()] + [Clears() for _ in range(5000)]
inst = korvane.ThriftStructInstance("X", a=None)
inst.a = items
print(inst.a is items)
""", "True"),
    "dict for a struct cleared by the typed attempt": ("""
calls = []
class Clears:
    def __index__(self):
        calls.append(1)
        d.clear()
        reuse_freed_memory()
        return 2 ** 40  # too big for i32: the untyped retry runs next
d = {"a": Clears()}
S(inner=d)
print(len(calls))
""", "2"),
    "200,000 nested instances": ("""
x = None
for _ in range(200000):
    x = korvane.ThriftStructInstance("N", a=x)
del x
print("freed")
""", "freed"),
    "30,000 nested instances on a 256 KB thread stack": ("""
def run():
    x = None
    for _ in range(30000):
        x = korvane.ThriftStructInstance("N", a=x)
    del x
    print("freed")
threading.stack_size(256 * 1024)
t = threading.Thread(target=run)
t.start()
t.join()
""", "freed"),
}


# From 3.13 the interpreter defers deallocations only after about 10,000
# nested levels: its own nested lists overflow a 256 KB stack as well.
SMALL_STACK = pytest.mark.skipif(sys.version_info >= (3, 13), reason="the interpreter's own limit")


@pytest.mark.parametrize(
    "body, expected",
    [pytest.param(*case, id=name, marks=[SMALL_STACK] if "256 KB" in name else [])
     for name, case in CRASHES.items()])
def test_no_crash(body, expected):
    out, err, code = run_child(PRELUDE + body, timeout=120)
    assert (code, out.strip()) == (0, expected), err


@pytest.fixture(scope="module")
def s():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return parser.get_struct("S")


@pytest.mark.parametrize("value, expected", [
    (memoryview(b"\x00\x01\xff"), b"\x00\x01\xff"),
    (array.array("B", [7, 0, 255]), b"\x07\x00\xff"),
    (memoryview(b"abcdef")[::2], b"ace"),  # strided
    (memoryview(bytearray(b"xy")), b"xy"),
    (memoryview(b""), b""),
    (array.array("H", [1, 255]), b"\x01\xff"),  # not bytes: read item by item, as before
])
def test_binary_from_buffers(s, proto, value, expected):
    got = s.deserialize_with_protocol(s.serialize_with_protocol({"b": value}, proto), proto)
    assert got.b == expected
    inst = s.new_instance()
    inst.b = value  # converted on assignment: a native copy that serialises the same
    assert s.deserialize_with_protocol(s.serialize_with_protocol(inst, proto), proto).b == expected


@pytest.mark.parametrize("value", [array.array("b", [-1]), array.array("H", [256]), memoryview(b"ab").cast("c")])
def test_buffers_that_are_not_bytes_keep_their_errors(s, value):
    with pytest.raises((OverflowError, TypeError)):
        s.serialize({"b": value})


def grower(container, calls, grow):
    class Grows:
        def __index__(self):
            calls.append(1)
            if len(container) < 1000:  # bounded, so that a regression fails instead of hanging
                grow(container)
            return 1
    return Grows


@pytest.mark.parametrize("field, make, grow", [
    ("li", list, lambda c: c.append(c[0].__class__())),
    ("m", dict, lambda c: c.__setitem__(str(len(c)), next(iter(c.values())).__class__())),
    ("b", list, lambda c: c.append(c[0].__class__())),
])
def test_containers_that_keep_growing_are_not_walked_without_end(s, field, make, grow):
    calls = []
    container = make()
    cls = grower(container, calls, grow)
    if make is dict:
        container["k"] = cls()
    else:
        container.append(cls())
    inst = s.new_instance()
    setattr(inst, field, container)  # the conversion fails quietly: the value is kept
    assert getattr(inst, field) is container
    assert len(calls) < 5


def test_nested_declared_sizes_reserve_little_in_all():
    # 31 nested lists, each declaring 2**31 - 1 elements, over 8.4 MB of
    # input: under a 1 GB address-space limit the read ends at the missing
    # bytes, not in MemoryError.
    body = """
import korvane, resource, struct
t = "i32"
for _ in range(31):
    t = f"list<{t}>"
parser = korvane.ThriftParser()
parser.parse(f"struct D {{ 1: {t} deep }}")
head = struct.pack(">bh", 15, 1) + struct.pack(">bi", 15, 2**31 - 1) * 30 + struct.pack(">bi", 8, 2**31 - 1)
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
try:
    parser.get_struct("D").deserialize(head + bytes(8_400_000))
except Exception as e:
    print(type(e).__name__, e)
"""
    out, err, code = run_child(body, timeout=120)
    assert (code, out.strip()) == (0, "OSError Read error: IO error: failed to fill whole buffer"), err


def test_new_instance_from_a_dict_that_keeps_growing(s):
    calls = []
    items = {}
    items["li"] = [grower(items, calls, lambda c: c.__setitem__(f"x{len(c)}", [c["li"][0]]))()]
    with pytest.raises(RuntimeError, match="^dictionary changed size during conversion$"):
        s.new_instance_from_dict(items)
    assert len(calls) < 5
