"""ThriftParser.parse_file: IDL files with their includes, checked and
resolved as a compiler resolves them, encoding as Apache's generated classes
do."""

import os
import pathlib

import pytest

import apache_thrift
import korvane

IDL = pathlib.Path(__file__).resolve().parent / "idl"
APP = IDL / "app" / "kv_app.thrift"
LIB = IDL / "lib"
TUTORIAL = pathlib.Path("/usr/share/doc/thrift-compiler/examples/tutorial.thrift")


@pytest.fixture
def app():
    parser = korvane.ThriftParser()
    parser.parse_file(APP, include_dirs=[LIB])
    return parser


def test_names_of_included_files_are_qualified(app):
    assert sorted(app.list_structs()) == [
        "Entry", "Kind", "Record",
        "kv_model.Entry", "kv_shared.Denied", "kv_shared.Owner",
    ]
    assert sorted(app.list_services()) == ["Store", "kv_services.Reader"]
    assert app.list_enums() == ["kv_model.Kind"]
    assert app.get_enum("kv_model.Kind") == {"TEXT": 1, "BLOB": 2}
    assert app.list_includes() == ["model/kv_model.thrift", "kv_services.thrift", "kv_shared.thrift"]
    assert app.namespaces() == {"py": "kv_app"}
    # A qualified name is the included file's own struct, not the root's
    # struct of the same name; other root structs keep their aliases.
    assert [f.name for f in app.get_struct("kv_model.Entry").fields] == ["key", "value", "kind", "at"]
    assert [f.name for f in app.get_struct("Entry").fields] == ["note"]
    assert app.get_struct("kv_shared.Record").name == "Record"
    assert app.get_struct("kv_model.Kind") is None  # an enum there


def test_typedefs_enums_and_extends_across_files(app):
    record = app.get_struct("Record")
    assert [repr(f) for f in record.fields[:3]] == [
        'ThriftField(id=1, name="created", required=true, field_type=I64)',
        'ThriftField(id=2, name="kind", required=false, field_type=I32)',
        'ThriftField(id=3, name="entry", required=false, field_type=Struct("kv_model.Entry"))',
    ]
    inst = record()
    assert (inst.created, inst.kind) == (0, 2)
    store = app.get_service("Store")
    assert [m.name for m in store.methods] == ["get", "stamps", "put"]
    assert repr(store.get_method("get")) == 'ThriftMethod(name="get", return_type=Struct("kv_model.Entry"))'
    assert repr(store.get_method("stamps")) == 'ThriftMethod(name="stamps", return_type=List(I64))'


def test_constants(app, parse, tmp_path):
    assert app.constants() == {
        "kv_model.EPOCH": 0,
        "EMPTY": {"created": 7, "kind": 1},
        "ALL_KINDS": [1, 2],
    }
    parser = korvane.ThriftParser()
    path = tmp_path / "consts.thrift"
    path.write_text(
        "const map<list<i32>, map<string, double>> M = {[1, 2]: {'a': 1.5}}\n"
        "const set<string> S = ['x', 'x']\nconst binary B = 'b'\nconst bool T = true\n"
    )
    parser.parse_file(path)
    assert parser.constants() == {"M": {(1, 2): {"a": 1.5}}, "S": ["x", "x"], "B": b"b", "T": True}
    # Text parsing drops constants.
    assert parse("const i32 X = 1").constants() == {}


def apache_record(load):
    model = load("kv_model.ttypes")
    shared = load("kv_shared.ttypes")
    app_types = load("kv_app.ttypes")
    entry = model.Entry(key="k", value=b"\x00\xff", kind=model.Kind.BLOB, at=-5)
    return app_types.Record(
        created=1_700_000_000_000, kind=model.Kind.TEXT, entry=entry, history=[entry, model.Entry(key="e")],
        owners={model.Kind.BLOB: shared.Owner(name="o", level=3)}, local=app_types.Entry(note="n"),
        touched={9},
    )


RECORD = {
    "created": 1_700_000_000_000, "kind": 1, "entry": {"key": "k", "value": b"\x00\xff", "kind": 2, "at": -5},
    "history": [{"key": "k", "value": b"\x00\xff", "kind": 2, "at": -5}, {"key": "e"}],
    "owners": {2: {"name": "o", "level": 3}}, "local": {"note": "n"}, "touched": [9],
}


def test_encoding_matches_apache_generated_classes(app, tmp_path):
    load = apache_thrift.generate_files(APP, tmp_path, [LIB])
    expected = apache_thrift.encode(apache_record(load))
    record = app.get_struct("Record")
    assert record.serialize(RECORD) == expected
    back = record.deserialize(expected).to_dict()
    assert (back["created"], back["history"][1].key, back["owners"][2].level) == (1_700_000_000_000, "e", 3)


def test_tutorial_parses_and_encodes_as_apache(tmp_path):
    parser = korvane.ThriftParser()
    parser.parse_file(TUTORIAL)
    assert sorted(parser.list_structs()) == ["InvalidOperation", "Work", "shared.SharedStruct"]
    assert [m.name for m in parser.get_service("Calculator").methods] == [
        "getStruct", "ping", "add", "calculate", "zip",
    ]
    assert parser.constants()["INT32CONSTANT"] == 9853
    load = apache_thrift.generate_files(TUTORIAL, tmp_path)
    tutorial, shared = load("tutorial.ttypes"), load("shared.ttypes")
    work = tutorial.Work(num1=1, num2=-2, op=tutorial.Operation.DIVIDE, comment="c")
    assert parser.get_struct("Work").serialize(
        {"num1": 1, "num2": -2, "op": 4, "comment": "c"}
    ) == apache_thrift.encode(work)
    assert parser.get_struct("shared.SharedStruct").serialize({"key": 5, "value": "v"}) == apache_thrift.encode(
        shared.SharedStruct(key=5, value="v")
    )


def test_paths_may_be_str_bytes_or_pathlike():
    parser = korvane.ThriftParser()
    for path, dirs in [(str(APP), (str(LIB),)), (os.fsencode(APP), iter([os.fsencode(LIB)])), (APP, [LIB])]:
        parser.parse_file(path, dirs)
        assert "kv_shared.Owner" in parser.list_structs()
    parser.parse_file(path=IDL / "lib" / "kv_shared.thrift", include_dirs=None)
    assert sorted(parser.list_structs()) == ["Denied", "Owner"]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((5,), TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int"),
        ((APP, str(LIB)), TypeError, "argument 'include_dirs': expected an iterable of paths, not a single path"),
        ((APP, [3]), TypeError, "argument 'include_dirs': expected str, bytes or os.PathLike object, not int"),
        (("a\0b",), ValueError, "argument 'path': embedded null byte"),
    ],
)
def test_wrong_arguments(args, error, message):
    with pytest.raises(error) as info:
        korvane.ThriftParser().parse_file(*args)
    assert str(info.value) == message


def test_bad_files_fail_and_leave_the_parser_unchanged(tmp_path):
    parser = korvane.ThriftParser()
    parser.parse("struct Kept {}")
    (tmp_path / "latin1.thrift").write_bytes(b"struct S {}\n// caf\xe9\n")
    (tmp_path / "dir.thrift").mkdir()
    (tmp_path / "incdir.thrift").write_text('include "dir.thrift"\n')
    os.mkfifo(tmp_path / "fifo.thrift")
    cases = [
        # Neither waits for a writer nor reads without end.
        (tmp_path / "fifo.thrift", ValueError, "fifo.thrift: not a regular file"),
        (pathlib.Path("/dev/zero"), ValueError, "/dev/zero: not a regular file"),
        (tmp_path / "absent.thrift", FileNotFoundError, "No such file or directory"),
        (tmp_path / "dir.thrift", IsADirectoryError, "Is a directory"),
        (tmp_path / "incdir.thrift", IsADirectoryError, "Is a directory"),
        (tmp_path / "latin1.thrift", ValueError, "latin1.thrift:2:7: the file is not valid UTF-8"),
        (IDL / "cycle" / "a.thrift", ValueError,
         f"{IDL}/cycle/b.thrift:1:9: include cycle: {IDL}/cycle/a.thrift -> {IDL}/cycle/b.thrift -> "
         f"{IDL}/cycle/a.thrift"),
        # Without include_dirs, kv_shared is not found where the first
        # file that includes it looks.
        (APP, ValueError,
         f'{IDL}/app/kv_services.thrift:4:9: cannot find include "kv_shared.thrift" of '
         f"{IDL}/app/kv_services.thrift; searched {IDL}/app"),
    ]
    for path, error, message in cases:
        with pytest.raises(error) as info:
            parser.parse_file(path)
        assert message in str(info.value), path
        if isinstance(info.value, OSError):
            assert info.value.filename is not None
        assert parser.list_structs() == ["Kept"]


def test_missing_include_names_every_folder_searched(tmp_path):
    (tmp_path / "main.thrift").write_text('struct A {}\ninclude "sub/none.thrift"\n')
    with pytest.raises(ValueError) as info:
        korvane.ThriftParser().parse_file(tmp_path / "main.thrift", [LIB, IDL / "app"])
    assert str(info.value) == (
        f'{tmp_path}/main.thrift:2:9: cannot find include "sub/none.thrift" of {tmp_path}/main.thrift; '
        f"searched {tmp_path}, {LIB}, {IDL}/app"
    )


def test_a_service_across_files_serves_and_calls(app):
    from server_harness import Serving

    entries = {"k": {"key": "k", "value": b"v", "kind": 2, "at": 7}}

    class Denied(Exception):
        def __init__(self, reason):
            super().__init__(reason)
            self.reason = reason

    def get(key):
        if key not in entries:
            raise Denied(f"no {key}")
        return entries[key]

    handlers = {"get": get, "stamps": lambda: [1, 2], "put": lambda record: None}
    with Serving(app, "Store", handlers) as srv:
        with korvane.ThriftClient(app.get_service("Store"), "127.0.0.1", srv.port) as client:
            client.set_parser(app)
            entry = client.call("get", key="k")
            assert (entry.key, entry.value, entry.kind, entry.at) == ("k", b"v", 2, 7)
            assert client.call("stamps") == [1, 2]
            assert client.call("put", record=RECORD) is None
            with pytest.raises(RuntimeError, match="Denied"):
                client.call("get", key="x")


FORMS = """\
include "service.thrift"
namespace java com.example.service
namespace cpp forms.struct.impl
enum Color { RED = 3, GREEN = 4 }
enum Shade { GREEN = 10, RED = 11 }
const Color FAVOURITE = Shade.GREEN
struct Node {
  1: Node & next
  2: list<i32> (cpp.template = "std::deque") & items = {}
}
struct Forms {
  1: set<binary> bin_set = {}
  2: list<i32> ints = {}
  3: Color color = Shade.RED
  4: service.Level level = service.Tone.HIGH
  5: list<Color> colors = [Shade.GREEN, Color.RED]
  6: map<Color, service.Level> by_color = {Shade.RED: Tone.HIGH}
}
struct Holder { 1: Color c }
const Holder HELD = {"c": Shade.GREEN}
"""


def test_forms_that_apaches_compiler_accepts(tmp_path):
    # `{}` for an empty list or set, reserved words inside dotted names (an
    # include named after one too), `&` after a field's type, and enum
    # members named through another enum: each as Apache's compiler reads it.
    (tmp_path / "service.thrift").write_text("enum Level { LOW = 1, HIGH = 2 }\nenum Tone { HIGH = 20 }\n")
    (tmp_path / "forms.thrift").write_text(FORMS)
    parser = korvane.ThriftParser()
    parser.parse_file(tmp_path / "forms.thrift")
    load = apache_thrift.generate_files(tmp_path / "forms.thrift", tmp_path)
    expected = vars(load("forms.ttypes").Forms())
    expected["bin_set"] = sorted(expected["bin_set"])
    assert parser.get_struct("Forms")().to_dict() == expected == {
        "bin_set": [], "ints": [], "color": 3, "level": 2, "colors": [4, 3], "by_color": {3: 2},
    }
    constants = load("forms.constants")
    assert parser.constants()["FAVOURITE"] == constants.FAVOURITE == 4
    assert parser.constants()["HELD"] == vars(constants.HELD) == {"c": 4}
    assert parser.namespaces() == {"java": "com.example.service", "cpp": "forms.struct.impl"}
    assert [repr(f) for f in parser.get_struct("Node").fields] == [
        'ThriftField(id=1, name="next", required=false, field_type=Struct("Node"))',
        'ThriftField(id=2, name="items", required=false, field_type=List(I32))',
    ]

    # So do inherited fields, across files too (extends between structs is
    # korvane's own).
    (tmp_path / "sub.thrift").write_text(
        'include "forms.thrift"\nstruct Sub extends forms.Holder { 2: i32 x }\n'
        'const Sub SUB = {"c": Whatever.RED, "x": 1}\n')
    parser.parse_file(tmp_path / "sub.thrift")
    assert parser.constants()["SUB"] == {"c": 3, "x": 1}

    # A member that neither enum has is still an error; text parsing keeps
    # its own grammar, without `&`.
    (tmp_path / "bad.thrift").write_text("enum Color { RED = 3 }\nenum Shade { RED = 1 }\n"
                                         "struct S { 1: Color c = Shade.BLUE }\n")
    with pytest.raises(ValueError, match="bad.thrift:3:25: enum Shade has no member 'BLUE'"):
        parser.parse_file(tmp_path / "bad.thrift")
    with pytest.raises(ValueError, match="Unexpected input"):
        parser.parse("struct Node { 1: Node & next }")
