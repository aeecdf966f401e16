import os
import sys
import threading
import time

import pytest

import korvane

IDL = """
struct Point { 1: i32 x = 5, 2: i32 y, 3: list<i32> tags }
struct Odd { 1: string to_dict, 2: string struct_name }
"""


@pytest.fixture
def point(parse):
    return parse(IDL).get_struct("Point")


def test_schema_less_instance():
    inst = korvane.ThriftStructInstance("P", a=1, b="x")
    assert inst.struct_name == "P"
    assert inst.field_names() == ["a", "b"]
    assert (inst.a, inst.b) == (1, "x")
    assert repr(inst) == "P(a=1, b='x')"
    inst.a = [1, 2]
    assert inst.to_dict() == {"a": [1, 2], "b": "x"}
    with pytest.raises(AttributeError) as info:
        inst.c = 1
    assert str(info.value) == "'P' object has no attribute 'c'"
    with pytest.raises(TypeError, match="^argument 'struct_name': 'int' object is not an instance of 'str'$"):
        korvane.ThriftStructInstance(1)


def test_defaults_and_absent_fields(point):
    inst = point.new_instance()
    assert (inst.x, inst.y, inst.tags) == (5, None, None)
    assert inst.to_dict() == {"x": 5, "y": None, "tags": None}
    assert repr(inst) == "Point(x=5, y=None, tags=None)"
    assert point(x=7, bogus=1).x == 7
    assert point.new_instance_from_dict({"y": 2, 3: "ignored", "nope": 1}).to_dict() == {"x": 5, "y": 2, "tags": None}
    with pytest.raises(TypeError):
        point(1)
    with pytest.raises(TypeError, match="^argument 'items': 'list' object is not an instance of 'dict'$"):
        point.new_instance_from_dict([])


@pytest.mark.parametrize("action, exc, message", [
    (lambda i: i.nope, AttributeError, "'Point' object has no attribute 'nope'"),
    (lambda i: setattr(i, "nope", 1), AttributeError, "'Point' object has no attribute 'nope'"),
    (lambda i: delattr(i, "x"), AttributeError, "can't delete attribute"),
    (lambda i: delattr(i, "nope"), AttributeError, "can't delete attribute"),
])
def test_attribute_errors(point, action, exc, message):
    with pytest.raises(exc) as info:
        action(point.new_instance())
    assert str(info.value) == message


def test_reads_are_cached_and_shared(point):
    inst = point.deserialize(point.serialize({"tags": [1, 2]}))
    tags = inst.tags
    assert tags == [1, 2] and inst.tags is tags
    tags.append(3)  # mutating the read list changes what is serialized
    assert point.deserialize(point.serialize(inst)).tags == [1, 2, 3]


def test_methods_win_over_fields(parse):
    odd = parse(IDL).get_struct("Odd")
    inst = odd(to_dict="a", struct_name="b")
    assert callable(inst.to_dict) and inst.struct_name == "Odd"
    assert inst.to_dict() == {"to_dict": "a", "struct_name": "b"}


def test_unconvertible_assignment_is_kept_until_serialized(point):
    inst = point.new_instance()
    marker = object()
    inst.y = marker
    assert inst.y is marker
    with pytest.raises(TypeError):
        point.serialize(inst)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_an_assignment_keeps_the_object_and_no_copy_of_it(parse):
    names = parse('struct Names { 1: list<string> names = ["default"], 2: i32 n }').get_struct("Names")
    big = [f"name-{i:08d}" for i in range(300_000)]
    decoded = names.deserialize(names.serialize({"names": ["on", "the", "wire"]}))
    plain, built = names.new_instance(), None
    before = rss_bytes()
    plain.names = big  # over a default
    decoded.names = big  # over a field still in the input
    built = names(names=big)
    from_dict = names.new_instance_from_dict({"names": big})
    bare = korvane.ThriftStructInstance("Names", names=None)
    bare.names = big
    grown = rss_bytes() - before
    # A converted copy of the list would take over 10 MB per assignment.
    assert grown < 4 * 2**20, f"{grown / 2**20:.1f} MiB kept for five assignments"
    assert all(inst.names is big for inst in (plain, decoded, built, from_dict, bare))
    assert names.deserialize(names.serialize(decoded)).names == big

    # Strings are checked without keeping an encoded form beside them, and
    # one that cannot be encoded still fails where it is written.
    euro, lone = "\u20ac" * 1000, "\ud800"
    size = sys.getsizeof(euro)
    plain.names = [euro]
    assert sys.getsizeof(euro) == size
    assert names.deserialize(names.serialize(plain)).names == [euro]
    plain.names = [euro, lone]
    assert plain.names[1] is lone
    with pytest.raises(UnicodeEncodeError):
        names.serialize(plain)


def test_repr_survives_a_failing_field_repr():
    class Bad:
        def __repr__(self):
            raise ValueError("no")

    text = repr(korvane.ThriftStructInstance("S", a=Bad(), b=2))
    assert text.startswith("S(a=") and text.endswith(", b=2)")


def test_reentrant_use_sees_the_instance():
    inst = korvane.ThriftStructInstance("S", a=None, b=2)

    class Sneaky:
        def __repr__(self):
            inst.b = inst.b + 1  # reads and assigns the instance while its repr runs
            return "sneaky"

    inst.a = Sneaky()
    assert repr(inst) == "S(a=sneaky, b=3)"
    inst.a = inst
    assert repr(inst) == "S(a=S(...), b=3)"


INTERRUPTS = [KeyboardInterrupt, SystemExit, MemoryError, RecursionError]


@pytest.mark.parametrize("exc", INTERRUPTS, ids=lambda e: e.__name__)
def test_interrupts_inside_a_conversion_pass_through(parse, exc):
    s = parse("struct S { 1: i32 f = 5 }").get_struct("S")

    class Raises:
        def __index__(self):
            raise exc()

    inst, bare = s(), korvane.ThriftStructInstance("T", a=1)
    for act in (lambda: setattr(inst, "f", Raises()), lambda: s(f=Raises()),
                lambda: s.new_instance_from_dict({"f": Raises()}), lambda: setattr(bare, "a", Raises())):
        with pytest.raises(exc):
            act()
    assert (inst.f, bare.a) == (5, 1)  # the assignment did not happen

    class Fails:
        def __index__(self):
            raise ValueError("not a number")

    inst.f = fails = Fails()
    assert inst.f is fails  # a conversion failure is still set aside until serialized


def test_a_first_read_that_fails_leaves_the_field_unread(parse, proto):
    s = parse("struct S { 1: list<list<list<list<i32>>>> deep }").get_struct("S")
    inst = s.deserialize_with_protocol(s.serialize_with_protocol({"deep": [[[[1, 2]]]]}, proto), proto)

    def at_the_limit():  # the read runs out of recursion somewhere near the limit, then retries
        try:
            return at_the_limit()
        except RecursionError:
            return inst.deep

    assert at_the_limit() == [[[[1, 2]]]]
    assert s.serialize_with_protocol(inst, proto) == s.serialize_with_protocol({"deep": [[[[1, 2]]]]}, proto)


def test_instances_take_part_in_garbage_collection():
    import gc
    import weakref

    class Holder:
        pass

    holder = Holder()
    inst = korvane.ThriftStructInstance("S", a=holder)
    holder.inst = inst  # a cycle through the instance
    ref = weakref.ref(holder)
    del holder, inst
    gc.collect()
    assert ref() is None


def test_one_instance_used_from_several_threads(parse, proto):
    doc = parse("struct Inner { 1: i32 a }\nstruct S { 1: list<Inner> items, 2: i32 n }")
    s, inner = doc.get_struct("S"), doc.get_struct("Inner")

    class Yields:  # hands the interpreter lock to another thread inside every conversion
        def __init__(self, v):
            self.v = v

        def __index__(self):
            time.sleep(0)
            return self.v

    inst = s(items=[inner(a=Yields(i)) for i in range(10)], n=0)
    errors = []

    def run(work):
        try:
            for i in range(60):
                work(i)
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            errors.append(e)

    def write(i):
        back = s.deserialize_with_protocol(s.serialize_with_protocol(inst, proto), proto)
        assert len(back.items) == 10 and 0 <= back.n < 60

    def assign(i):
        inst.n = Yields(i)
        inst.items[i % 10].a = Yields(i)
        assert repr(inst).startswith("S(items=[Inner(a=")

    threads = [threading.Thread(target=run, args=(w,)) for w in (write, write, assign, assign)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
