import inspect

import pytest

import korvane

QUERIES = ["list_structs", "list_services", "list_includes", "namespaces", "list_enums"]


def test_methods_publish_their_signatures():
    p = korvane.ThriftParser()
    assert str(inspect.signature(p.parse)) == "(content)"
    assert str(inspect.signature(p.get_enum)) == "(name)"
    for name in QUERIES:
        assert str(inspect.signature(getattr(p, name))) == "()"


@pytest.mark.parametrize("call", [lambda p: getattr(p, q)() for q in QUERIES] + [
    lambda p: p.get_enum("X"), lambda p: p.get_struct("X"), lambda p: p.get_service("X")])
def test_queries_need_a_document(call):
    with pytest.raises(ValueError, match="^No document parsed yet$"):
        call(korvane.ThriftParser())


def test_empty_document(parse):
    p = parse("")
    assert [getattr(p, q)() for q in QUERIES] == [[], [], [], {}, []]
    assert p.get_enum("X") is None and p.get_struct("X") is None and p.get_service("X") is None


def test_queries_report_the_document(parse):
    p = parse("""
        include "a.thrift"
        include "b/c.thrift"
        include "a.thrift"
        namespace py a.b
        namespace * c
        enum E { A, B = 5 }
        struct S { 1: i32 x }
        union U { 1: string s }
        exception X { 1: string message }
        service Svc { void ping() }
    """)
    assert sorted(p.list_structs()) == ["S", "U", "X"]
    assert p.list_services() == ["Svc"]
    assert p.list_enums() == ["E"]
    assert p.list_includes() == ["a.thrift", "b/c.thrift", "a.thrift"]
    assert p.namespaces() == {"py": "a.b", "*": "c"}
    assert p.get_enum("E") == {"A": 0, "B": 5}
    # Results are fresh objects every time.
    p.list_includes().clear()
    assert len(p.list_includes()) == 3


def test_parse_replaces_only_on_success(parse):
    p = parse("struct A { 1: i32 x }")
    p.parse("struct B { 1: i32 y }")
    assert p.list_structs() == ["B"]
    with pytest.raises(ValueError, match="^Parse error: End of input$"):
        p.parse("struct C {")
    assert p.list_structs() == ["B"]


@pytest.mark.parametrize("text, message", [
    ("struct A { i32 a }", 'Parse error: Unexpected token: Identifier("i32")'),
    ("struct S {", "Parse error: End of input"),
    ("$", 'Parse error: Syntax error: Unexpected input: "$"'),
    ("struct C extends Base {}", "Parse error: Syntax error: Unknown parent struct: Base"),
    ("struct B { 1: i32 id } struct C extends B { 2: i32 id }",
     "Parse error: Syntax error: Duplicate inherited field 'id' in extends B"),
    ("struct 5 {}", "Parse error: Unexpected token: Number(5)"),
])
def test_parse_errors(text, message):
    with pytest.raises(ValueError) as info:
        korvane.ThriftParser().parse(text)
    assert str(info.value) == message


@pytest.mark.parametrize("text, fails", [
    ("typedef " + "list<" * 5000 + "i32" + ">" * 5000 + " T", True),
    ("struct S { 1: i32 (" + "(" * 100000 + " x }", True),
    ("const i64 X = 99999999999999999999", True),
    # Defaults that do not fit are skipped without recursion.
    ("const list<i32> X = " + "[" * 100000, False),
    ("struct S { 1: list<i32> x = [" + "{" * 100000 + " }", False),
])
def test_hostile_input_is_handled(text, fails):
    parser = korvane.ThriftParser()
    if fails:
        with pytest.raises(ValueError, match="^Parse error: "):
            parser.parse(text)
    else:
        try:
            parser.parse(text)
        except ValueError as e:
            assert str(e).startswith("Parse error: ")


@pytest.mark.parametrize("bad", [b"struct A {}", 1, None])
def test_argument_type_errors(bad):
    p = korvane.ThriftParser()
    with pytest.raises(TypeError) as info:
        p.parse(bad)
    assert str(info.value) == (
        f"argument 'content': '{type(bad).__name__}' object is not an instance of 'str'")
    with pytest.raises(TypeError, match="^argument 'name': "):
        p.get_enum(bad)
    p.parse(content="")  # keyword form
