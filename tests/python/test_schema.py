import inspect

import pytest

IDL = """
include "common/shared.thrift"
include "other/shared.thrift"
include "dir/"
enum Color { RED = 3 }
struct Point { 1: i32 x = 0, 2: required i32 y }
struct Tags { 3: list<string> tags, 4: Color c = Color.RED, 5: map<string, list<shared.Point>> m }
struct Empty {}
struct Twice { 1: i32 a, 2: string a }
exception NotFound { 1: string message }
service Base { void ping() }
service Calc extends Base {
  i32 add(1: i32 a, 2: i32 b) throws (1: NotFound nf),
  oneway void fire(1: string s)
}
service Dup { i32 add(1: i32 a), i32 add(1: i32 x) }
"""


@pytest.fixture
def doc(parse):
    return parse(IDL)


def test_struct_and_fields(doc):
    s = doc.get_struct("Point")
    assert s.name == "Point"
    assert [(f.id, f.name, f.required) for f in s.fields] == [(1, "x", False), (2, "y", True)]
    assert repr(s) == (
        'ThriftStruct(name="Point", fields=['
        'ThriftField { id: 1, name: "x", required: false, field_type: I32, default_value: Some(I32(0)) }, '
        'ThriftField { id: 2, name: "y", required: true, field_type: I32, default_value: None }])')
    assert s.fields is not s.fields
    assert repr(doc.get_struct("Empty")) == 'ThriftStruct(name="Empty", fields=[])'
    assert [repr(f) for f in doc.get_struct("Tags").fields] == [
        'ThriftField(id=3, name="tags", required=false, field_type=List(String))',
        'ThriftField(id=4, name="c", required=false, field_type=I32)',
        'ThriftField(id=5, name="m", required=false, field_type=Map(String, List(Struct("shared.Point"))))',
    ]
    assert [f.name for f in doc.get_struct("Twice").fields] == ["a", "a"]


def test_attributes_are_read_only(doc):
    s = doc.get_struct("Point")
    f = s.fields[0]
    for obj, attr in [(s, "name"), (s, "fields"), (f, "id"), (f, "name"), (f, "required")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)


@pytest.mark.parametrize("name, found", [
    ("Point", True), ("shared.Point", True), (".Point", True), ("common/shared.Point", False),
    ("other.Point", False), ("Color", False), ("Missing", False),
])
def test_struct_lookup_with_include_aliases(doc, name, found):
    s = doc.get_struct(name)
    assert (s is not None) == found
    if found:
        assert s.name == "Point"


def test_service_and_methods(doc):
    svc = doc.get_service("Calc")
    assert svc.name == "Calc"
    assert repr(svc) == 'ThriftService(name="Calc", methods=["ping", "add", "fire"])'
    ping, add, fire = svc.methods
    assert repr(ping) == 'ThriftMethod(name="ping", return_type=Struct("void"))'
    assert (ping.oneway, fire.oneway) == (False, True)
    assert [(a.id, a.name) for a in add.arguments] == [(1, "a"), (2, "b")]
    assert [(e.id, e.name) for e in add.exceptions] == [(1, "nf")]
    assert ping.arguments == [] and ping.exceptions == []
    assert [a.name for a in doc.get_service("Dup").get_method("add").arguments] == ["a"]
    assert svc.get_method(name="missing") is None
    assert str(inspect.signature(svc.get_method)) == "(name)"
    with pytest.raises(TypeError, match="^argument 'name': 'int' object is not an instance of 'str'$"):
        svc.get_method(3)
    assert doc.get_service("Missing") is None


def test_schema_objects_are_snapshots(parse):
    p = parse("struct A { 1: i32 x }")
    a = p.get_struct("A")
    p.parse("struct A { 1: string y }")
    assert [f.name for f in a.fields] == ["x"]
