"""Lazy field reads: values Python cannot hold, and first reads from several
threads while a garbage collection runs Python code."""

import gc
import sys
import threading

import pytest

import korvane

IDL = """
struct Inner { 1: i32 a, 2: string s }
struct Odd { 1: i32 before, 2: map<list<i32>, i32> by_list, 3: list<map<set<i32>, Inner>> deep, 4: i32 after }
struct Many {
  1: list<Inner> a, 2: list<Inner> b, 3: map<string, Inner> c, 4: list<string> d,
  5: Inner e, 6: list<list<i32>> f, 7: set<string> g, 8: map<i32, list<Inner>> h,
  9: map<list<i32>, list<Inner>> unhashable,
}
"""


@pytest.fixture(scope="module")
def schema():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return {name: parser.get_struct(name) for name in parser.list_structs()}


# before=1, by_list={[1, 2]: 7}, deep=[{{3}: Inner(a=4)}], after=2: list and set
# keys, which a Python dict cannot hold.
ODD = bytes.fromhex(
    "080001 00000001"
    "0d0002 0f 08 00000001 08 00000002 00000001 00000002 00000007"
    "0f0003 0d 00000001 0e 0c 00000001 08 00000001 00000003 080001 00000004 00"
    "080004 00000002 00")


@pytest.mark.parametrize("proto", [korvane.ProtocolType.Binary, korvane.ProtocolType.Compact],
                         ids=["binary", "compact"])
def test_unhashable_keys_read_as_none_but_are_written_back(schema, proto):
    odd = schema["Odd"]
    raw = odd.serialize_with_protocol(odd.deserialize(ODD), proto)  # native to native
    inst = odd.deserialize_with_protocol(raw, proto)
    assert (inst.before, inst.by_list, inst.deep, inst.after) == (1, None, None, 2)
    assert inst.to_dict() == {"before": 1, "by_list": None, "deep": None, "after": 2}
    assert repr(inst) == "Odd(before=1, by_list=None, deep=None, after=2)"
    assert odd.serialize_with_protocol(inst, proto) == raw
    assert odd.serialize(odd.deserialize(ODD)) == ODD


def many_value():
    inners = [{"a": i, "s": "x" * i} for i in range(30)]
    return {"a": inners, "b": inners, "c": {str(i): v for i, v in enumerate(inners)}, "d": ["t"] * 50,
            "e": {"a": 1}, "f": [[1, 2]] * 30, "g": ["u"] * 30, "h": {i: inners[:3] for i in range(20)}}


def test_first_reads_from_threads_while_gc_runs_python(schema):
    many = schema["Many"]
    # Field 9 cannot become a dict: its reads convert in place, under a
    # shared borrow, and overlap the others.
    inners = bytes.fromhex("080001 00000001 00") * 30
    unhashable = bytes.fromhex("0d0009 0f 0f 00000001 08 00000001 00000001 0c 0000001e") + inners
    raw = many.serialize(many_value())[:-1] + unhashable + b"\0"
    names = list(many_value()) + ["unhashable"]
    errors = []

    def busy_gc(phase, info):
        sum(range(200))  # Python code inside the collection: other threads get the lock

    def reader(inst, barrier, seen):
        barrier.wait()
        try:
            seen.append([getattr(inst, n) for n in names] + [inst.to_dict(), repr(inst), many.serialize(inst)])
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            errors.append(e)

    old_threshold, old_interval = gc.get_threshold(), sys.getswitchinterval()
    gc.callbacks.append(busy_gc)
    gc.set_threshold(5)
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(30):
            inst = many.deserialize(raw)
            barrier, seen = threading.Barrier(4), []
            threads = [threading.Thread(target=reader, args=(inst, barrier, seen)) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert errors == []
            assert all(one[len(names) - 1] is None for one in seen)
            for other in seen[1:]:  # every thread sees the same objects
                assert all(x is y for x, y in zip(seen[0][:len(names)], other))
                assert other[-1] == raw
    finally:
        gc.callbacks.remove(busy_gc)
        gc.set_threshold(*old_threshold)
        sys.setswitchinterval(old_interval)
