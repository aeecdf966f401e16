"""Binary-protocol bytes agree with Apache Thrift's Python library."""

import pytest

import korvane

import apache_thrift

IDL = """
enum Color { RED = 1, GREEN = 2 }
struct Point { 1: double x, 2: double y }
struct Everything {
  1: bool flag, 2: byte tiny, 3: i16 small, 4: i32 medium, 5: i64 large, 6: double ratio,
  7: string text, 8: binary blob, 9: list<i32> numbers, 10: set<string> names,
  11: map<string, i64> counts, 12: Point origin, 13: list<Point> path,
  14: map<i32, list<Point>> layers, 15: Color color, 16: list<list<string>> grid
}
"""

VALUE = {
    "flag": True, "tiny": -7, "small": -300, "medium": 2 ** 31 - 1, "large": -(2 ** 63), "ratio": 0.1,
    "text": "na\u00efve \u2603 \U0001f600", "blob": bytes(range(256)), "numbers": [3, -1, 0],
    "names": ["b", "a"], "counts": {"x": 1, "y": -2}, "origin": {"x": 1.5, "y": -2.0},
    "path": [{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}], "layers": {1: [{"x": 9.0, "y": 9.0}], 2: []},
    "color": 2, "grid": [["a"], [], ["b", "c"]],
}


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    ttypes, _ = apache_thrift.generate(IDL, tmp_path_factory.mktemp("gen"), "interop")
    return ttypes


@pytest.fixture(scope="module")
def everything():
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    return parser.get_struct("Everything")


def apache_value(t):
    return t.Everything(
        flag=True, tiny=-7, small=-300, medium=2 ** 31 - 1, large=-(2 ** 63), ratio=0.1,
        text="na\u00efve \u2603 \U0001f600", blob=bytes(range(256)), numbers=[3, -1, 0], names={"b", "a"},
        counts={"x": 1, "y": -2}, origin=t.Point(1.5, -2.0), path=[t.Point(0.0, 1.0), t.Point(2.0, 3.0)],
        layers={1: [t.Point(9.0, 9.0)], 2: []}, color=t.Color.GREEN, grid=[["a"], [], ["b", "c"]])


@pytest.mark.parametrize("accelerated", [False, True], ids=["pure", "accelerated"])
def test_apache_reads_korvane(peer, everything, accelerated):
    got = apache_thrift.decode(peer.Everything, everything.serialize(VALUE), accelerated)
    assert got == apache_value(peer)


@pytest.mark.parametrize("accelerated", [False, True], ids=["pure", "accelerated"])
def test_korvane_reads_apache(peer, everything, accelerated):
    inst = everything.deserialize(apache_thrift.encode(apache_value(peer), accelerated))
    got = inst.to_dict()
    assert got["origin"].to_dict() == VALUE["origin"]
    assert [p.to_dict() for p in got["path"]] == VALUE["path"]
    assert {k: [p.to_dict() for p in v] for k, v in got["layers"].items()} == VALUE["layers"]
    assert sorted(got.pop("names")) == ["a", "b"]
    for key in ("origin", "path", "layers", "names"):
        got.pop(key, None)
    expected = {k: v for k, v in VALUE.items() if k not in ("origin", "path", "layers", "names")}
    assert got == expected


def test_identical_bytes_for_identical_order(peer, everything):
    # With one-element sets and maps the iteration order cannot differ.
    value = dict(VALUE, names=["a"], counts={"x": 1}, layers={1: []})
    apache = apache_value(peer)
    apache.names, apache.counts, apache.layers = {"a"}, {"x": 1}, {1: []}
    assert everything.serialize(value) == apache_thrift.encode(apache)
