"""Smoke test of an installed korvane, run from outside the source tree by
scripts/check-package.sh: the module, its version metadata and its stubs
are where the wheel put them; parse, serialize, and one call over 127.0.0.1.
The script is also type-checked against the installed stubs."""

import importlib.metadata
import sys
from pathlib import Path

import korvane

IDL = """
struct Point { 1: i32 x = 0, 2: i32 y = 0 }
struct Route { 1: string name, 2: list<Point> stops }
service Geometry { double length(1: Route route) }
"""


def check_installation() -> None:
    location = Path(korvane.__file__ or "").resolve()
    assert location.is_relative_to(Path(sys.prefix).resolve()), f"korvane imported from {location}"
    assert korvane.__version__ == importlib.metadata.version("korvane"), korvane.__version__
    for name in ("__init__.pyi", "py.typed"):
        assert (location.parent / name).is_file(), f"{name} not installed beside {location}"


def check_serialization(parser: korvane.ThriftParser) -> korvane.ThriftStruct:
    route = parser.get_struct("Route")
    assert route is not None
    data = {"name": "loop", "stops": [{"x": 1}, {"x": 4, "y": 4}]}
    for protocol in (korvane.ProtocolType.Binary, korvane.ProtocolType.Compact, korvane.ProtocolType.JSON):
        back = route.deserialize_with_protocol(route.serialize_with_protocol(data, protocol), protocol)
        assert back.name == "loop" and [(p.x, p.y) for p in back.stops] == [(1, 0), (4, 4)], back
    return route


def check_round_trip(parser: korvane.ThriftParser) -> None:
    service = parser.get_service("Geometry")
    assert service is not None
    server = korvane.ThriftServer(service, workers=1)
    server.set_parser(parser)
    server.register_handler("length", lambda route: float(len(route.stops)))
    server.serve("127.0.0.1", 0)  # returns once bound
    try:
        assert server.is_running() and server.port > 0
        with korvane.ThriftClient(service, "127.0.0.1", server.port) as client:
            client.set_parser(parser)
            assert client.call("length", route={"name": "r", "stops": [{}, {}, {}]}) == 3.0
    finally:
        server.stop()


def main() -> None:
    check_installation()
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    check_serialization(parser)
    check_round_trip(parser)
    print(f"korvane {korvane.__version__}: installed package works")


if __name__ == "__main__":
    main()
