"""Modules of classes from korvane.load(): construction, equality, repr,
copies, pickling, checked assignment, validation and encoding."""

import copy
import enum
import pickle
import sys
from pathlib import Path

import pytest

import korvane

IDL = Path(__file__).resolve().parent / "idl" / "orders"


@pytest.fixture(scope="module")
def m():
    return korvane.load(IDL / "orders.thrift")


def test_module_layout(m):
    assert m.__name__ == "orders_thrift" and sys.modules["orders_thrift"] is m
    assert sys.modules["orders_thrift.common"] is m.common
    assert m.common.Money.__module__ == "orders_thrift.common" and m.common.Money.__qualname__ == "Money"
    assert issubclass(m.Status, enum.IntEnum) and [(s.name, s.value) for s in m.Status] == [
        ("NEW", 0), ("PAID", 5), ("SHIPPED", 6)]
    assert issubclass(m.common.NotFound, Exception) and not issubclass(m.Order, Exception)
    assert m.Orders.methods == ("ping", "echo", "get", "place", "statuses", "tally", "find", "forget")
    named = korvane.load(IDL / "orders.thrift", module_name="other_orders")
    assert named.__name__ == "other_orders" and named.Order is not m.Order


def test_constants(m):
    assert (m.MAX_ITEMS, m.GREETING, m.SIZES, m.LIMITS) == (50, "hello", ["S", "M", "L"], {"day": 100, "week": 500})
    assert m.PRIMES == {2, 3, 5} and isinstance(m.PRIMES, set)
    assert m.FIRST is m.Status.NEW
    # Struct constants take the IDL defaults of the fields they leave out,
    # nested ones too; a union only the member it names.
    assert m.ZERO == m.common.Money(0) and m.ZERO.currency is m.common.Currency.EUR
    tea = m.SAMPLES["tea"]
    assert tea == m.Order(id=1, items=[m.Item("tea")], total=m.common.Money(250)) and tea.status is m.Status.NEW
    assert tea.items[0].qty == 1 and tea.total.currency is m.common.Currency.EUR
    assert m.BY_NAME == m.Pick(name="x") and m.BY_NAME.id is None


CONSTRUCTED = [
    # (arguments, keywords, expected field values)
    ((), {}, {"sku": None, "qty": 1}),
    (("x",), {}, {"sku": "x", "qty": 1}),
    (("x", 3), {}, {"sku": "x", "qty": 3}),
    (("x",), {"qty": 4}, {"sku": "x", "qty": 4}),
    ((), {"qty": None}, {"sku": None, "qty": None}),  # an explicit None unsets a default
]


@pytest.mark.parametrize("args, kwargs, expected", CONSTRUCTED)
def test_constructor(m, args, kwargs, expected):
    item = m.Item(*args, **kwargs)
    assert {name: getattr(item, name) for name in expected} == expected


@pytest.mark.parametrize("args, kwargs, message", [
    (("x", 1, 2), {}, "Item() takes at most 2 positional arguments (3 given)"),
    ((), {"sku": "x", "size": 2}, "Item() got an unexpected keyword argument 'size'"),
    (("x",), {"sku": "y"}, "Item() got multiple values for argument 'sku'"),
    ((5,), {}, "'int' object is not an instance of 'str'"),
])
def test_constructor_refuses(m, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        m.Item(*args, **kwargs)
    assert str(caught.value) == message


def test_defaults_are_fresh_per_instance(m):
    a, b = m.Scalars(), m.Scalars()
    a.li.append(3)
    assert b.li == [1, 2] and a.li == [1, 2, 3]
    assert (b.flag, b.b, b.s, b.i, b.l, b.d, b.text) == (True, -3, 300, 70000, 5000000000, 2.5, "x")


def test_equality_repr_and_hash(m):
    a = m.Order(1, "ann", [m.Item("x", 2)])
    assert a == m.Order(1, "ann", [m.Item("x", 2)])
    assert a != m.Order(1, "ann", [m.Item("x", 3)])
    assert m.Item("x") != m.common.Money(1) and m.Item("x") != {"sku": "x", "qty": 1}
    assert repr(a) == ("Order(id=1, owner='ann', items=[Item(sku='x', qty=2)], status=<Status.NEW: 0>, tags=None, "
                       "by_sku=None, total=None, note=None, history=None, counts=None, shapes=None)")
    with pytest.raises(TypeError):
        hash(a)
    cyclic = m.Order(items=[])
    cyclic.by_sku = {}
    assert "Order(" in repr(cyclic)


def test_exceptions(m):
    error = m.OrderFailed("out of stock", m.Status.PAID)
    assert str(error) == repr(error) == "OrderFailed(reason='out of stock', status=<Status.PAID: 5>)"
    with pytest.raises(m.OrderFailed) as caught:
        raise error
    assert caught.value.reason == "out of stock" and caught.value == m.OrderFailed("out of stock", 5)
    assert m.OrderFailed("a") != m.OrderFailed("b")
    error.reason = "gone"
    assert error.reason == "gone"
    with pytest.raises(TypeError):
        error.status = "paid"
    with pytest.raises(TypeError):
        hash(error)


def sample(m):
    return m.Order(
        id=7, owner="ann", items=[m.Item("x", 2), m.Item("y")], status=m.Status.SHIPPED,
        tags={"red", "blue"}, by_sku={"x": m.Item("x", 2)}, total=m.common.Money(1250, m.common.Currency.USD),
        note=b"\x00\xff", history=[{m.Status.NEW}, {m.Status.PAID, m.Status.SHIPPED}],
        counts={m.Status.PAID: [1, 2]}, shapes=[[1, 2], [3]])


@pytest.mark.parametrize("how", ["copy", "deepcopy"] + [f"pickle{p}" for p in range(2, pickle.HIGHEST_PROTOCOL + 1)])
def test_copies(m, how):
    original = sample(m)
    if how == "copy":
        made = copy.copy(original)
        assert made.items is original.items
    elif how == "deepcopy":
        made = copy.deepcopy(original)
        assert made.items is not original.items and made.items == original.items
    else:
        made = pickle.loads(pickle.dumps(original, int(how[6:])))
    assert made == original and type(made) is m.Order
    error = m.common.NotFound("order", 7)
    again = pickle.loads(pickle.dumps(error)) if how.startswith("pickle") else copy.deepcopy(error)
    assert again == error and type(again) is m.common.NotFound


def test_round_trip_through_every_protocol(m, proto):
    original = sample(m)
    data = korvane.serialize(original, proto)
    decoded = korvane.deserialize(m.Order, data, proto)
    assert decoded == original
    assert type(decoded.items[0]) is m.Item and type(decoded.by_sku["x"]) is m.Item
    assert type(decoded.total) is m.common.Money and decoded.total.currency is m.common.Currency.USD
    assert decoded.status is m.Status.SHIPPED and isinstance(decoded.tags, set)
    assert decoded.history == [{m.Status.NEW}, {m.Status.PAID, m.Status.SHIPPED}]
    assert all(type(s) is m.Status for states in decoded.history for s in states)
    assert list(decoded.counts) == [m.Status.PAID] and type(list(decoded.counts)[0]) is m.Status
    # Elements that do not hash decode as a list.
    assert sorted(decoded.shapes) == [[1, 2], [3]]
    # Sets of strings may iterate in another order once decoded, so the
    # second encoding is compared by what it decodes to, not byte for byte.
    assert korvane.deserialize(m.Order, korvane.serialize(decoded, proto), proto) == original
    error = korvane.deserialize(m.OrderFailed, korvane.serialize(m.OrderFailed("x", 6), proto), proto)
    assert type(error) is m.OrderFailed and error.status is m.Status.SHIPPED


def test_same_bytes_as_the_core(m, proto):
    # The classes encode as the core's instances of the same struct do.
    parser = korvane.ThriftParser()
    parser.parse_file(IDL / "orders.thrift")
    core = parser.get_struct("Item")
    item = m.Item("x", 2)
    assert korvane.serialize(item, proto) == core.serialize_with_protocol({"sku": "x", "qty": 2}, proto)


def test_enum_value_without_member_stays_int(m):
    data = korvane.serialize(m.OrderFailed("x", 99))
    assert korvane.deserialize(m.OrderFailed, data).status == 99
    assert type(korvane.deserialize(m.OrderFailed, data).status) is int


@pytest.mark.parametrize("value", [{"a", "b"}, frozenset({"a", "b"}), ["a", "b"], ("a", "b")])
def test_set_fields_take_any_collection(m, value):
    order = m.Order(tags=value)
    decoded = korvane.deserialize(m.Order, korvane.serialize(order))
    assert decoded.tags == {"a", "b"}


@pytest.mark.parametrize("field, value, error, message", [
    ("id", "7", TypeError, None),
    ("id", 2**63, OverflowError, None),
    ("owner", b"ann", TypeError, "'bytes' object is not an instance of 'str'"),
    ("items", (1,), TypeError, "'tuple' object is not an instance of 'list'"),
    ("items", [{"sku": "x"}], TypeError, "'dict' object is not an instance of 'Item'"),
    ("items", [None], TypeError, "None has no ThriftValue representation"),
    ("tags", "ab", TypeError, "'str' object is not an instance of 'set'"),
    ("by_sku", {"x": 1}, TypeError, "'int' object is not an instance of 'Item'"),
    ("total", 5, TypeError, "'int' object is not an instance of 'Money'"),
    ("status", 2**40, OverflowError, None),
])
def test_assignment_is_checked(m, field, value, error, message):
    order = m.Order(1)
    before = getattr(order, field)
    with pytest.raises(error) as caught:
        setattr(order, field, value)
    if message:
        assert str(caught.value) == message
    assert getattr(order, field) == before  # nothing was stored
    with pytest.raises(AttributeError):
        order.no_such_field = 1


def test_validate_names_the_missing_field(m):
    m.Item("x").validate()
    cases = [
        (m.Item(), "required field 'Item.sku' is not set"),
        (m.Order(items=[m.Item("a"), m.Item()]), "required field 'Order.items[1].sku' is not set"),
        (m.Order(by_sku={"k": m.Item()}), "required field 'Order.by_sku['k'].sku' is not set"),
        (m.Order(total=m.common.Money()), "required field 'Order.total.cents' is not set"),
    ]
    for value, message in cases:
        with pytest.raises(ValueError) as caught:
            value.validate()
        assert str(caught.value) == message


def test_deserialize_and_serialize_refuse_other_objects(m):
    with pytest.raises(TypeError):
        korvane.serialize({"sku": "x"})
    with pytest.raises(TypeError):
        korvane.deserialize(dict, b"\x00")
    with pytest.raises(OSError):
        korvane.deserialize(m.Item, b"\x0b\x00")


def test_dropped_modules_are_collected():
    import gc
    import weakref

    def load():
        return korvane.load(IDL / "orders.thrift", module_name="lifetime_orders")

    first = load()
    gone = [weakref.ref(o) for o in (first, first.common, first.Order, first.common.Money, first.Status)]
    instance = first.Order(1, items=[first.Item("x")])
    del first
    second = load()  # replaces the first in sys.modules, includes too
    assert sys.modules["lifetime_orders"] is second and sys.modules["lifetime_orders.common"] is second.common
    gc.collect()
    # An instance keeps its module's classes, which it decodes into.
    assert gone[2]() is not None
    again = korvane.deserialize(type(instance), korvane.serialize(instance))
    assert again == instance and type(again.items[0]) is type(instance.items[0]) is not second.Item
    del instance, again
    gc.collect()
    assert [ref() for ref in gone] == [None] * len(gone)
    kept = weakref.ref(second.Order)
    del sys.modules["lifetime_orders"], sys.modules["lifetime_orders.common"], second
    gc.collect()
    assert kept() is None


def test_fields_named_like_python_keywords():
    k = korvane.load(IDL.parent / "keywords" / "keywords.thrift", module_name="keywords_fields")
    route = k.Route(from_="a", to="b")
    assert route == k.Route("a", "b") == k.Route(**{"from": "a", "to": "b"})
    assert route.from_ == getattr(route, "from") == "a"
    # "class_" is a field of its own, so "class" has no second spelling.
    assert getattr(route, "class") == 2 and route.class_ is None and k.Route(class_=5).class_ == 5
    route.from_ = "c"
    assert getattr(route, "from") == "c"
    with pytest.raises(TypeError):
        route.from_ = 1
    with pytest.raises(TypeError, match="got multiple values for argument 'from'"):
        k.Route(from_="a", **{"from": "b"})
    with pytest.raises(TypeError, match="unexpected keyword argument 'to_'"):
        k.Route(to_="b")
    assert korvane.deserialize(k.Route, korvane.serialize(route)) == route


def test_field_descriptors_refuse_other_objects(m):
    for descriptor, obj in [(vars(m.Order)["id"], m.Item()), (vars(m.Order)["id"], 5),
                            (vars(m.OrderFailed)["reason"], ValueError()), (vars(m.OrderFailed)["reason"], m.Order())]:
        with pytest.raises(TypeError):
            descriptor.__get__(obj)
        with pytest.raises(TypeError):
            descriptor.__set__(obj, 1)
