"""RPC client benchmark: calls per second of korvane's ThriftClient, of the
same calls through make_client and the classes of korvane.load(), and of
Apache Thrift's Python client with its C accelerator
(TBinaryProtocolAccelerated), against the same Apache Thrift C++ server
(bench/client_bench_server.cpp), in the same run. Framed transport, Binary
protocol, 127.0.0.1.

Each configuration runs on 1 thread and on 4 threads (one client per
thread). "echo+read" reads every field of the echoed struct, nested ones
included, so that a lazily decoded result pays for what an application
reads. CPU time per call is that of this process (all its threads).

Usage: client_bench.py SERVER_BINARY [--quick] [--threaded-server] [--json PATH]
(PATH: the figures, bench/results.py)
"""

import importlib
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import korvane

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
import apache_thrift  # noqa: E402

sys.path.insert(0, str(HERE))
from results import write_section  # noqa: E402

from thrift.protocol import TBinaryProtocol, fastbinary  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

IDL = (HERE / "client_bench.thrift").read_text()

ADDRESS = {"street": "1 Main Street", "city": "Springfield", "zip": 12345}
RECORD = {
    "active": True, "count": 123456, "stamp": 1_700_000_000_000, "ratio": 0.625,
    "title": "A representative record with some text in it",
    "numbers": list(range(-10, 30)),
    "counters": {f"counter-{i}": i * 1000 for i in range(8)},
    "home": ADDRESS,
    "places": [{"street": f"{i} Side Road", "city": "Shelbyville", "zip": 50000 + i} for i in range(4)],
}
RECORD_FIELDS = list(RECORD)
ADDRESS_FIELDS = list(ADDRESS)


def read_address(a):
    return [getattr(a, f) for f in ADDRESS_FIELDS]


def read_record(r):
    values = [getattr(r, f) for f in RECORD_FIELDS]
    read_address(r.home)
    for place in r.places:
        read_address(place)
    return values


# --- the clients ----------------------------------------------------------------


def method_calls(client, record):
    """The timed calls of a client whose methods are the service's."""
    return {
        "ping": client.ping,
        "echo": lambda: client.echo(record),
        "echo+read": lambda: read_record(client.echo(record)),
    }


class KorvaneClient:
    name = "korvane"

    def __init__(self, port):
        parser = korvane.ThriftParser()
        parser.parse(IDL)
        self.client = korvane.ThriftClient(parser.get_service("ClientBench"), "127.0.0.1", port)
        self.client.set_parser(parser)
        self.client.open()
        self.record = dict(RECORD)

    def calls(self):
        call, record = self.client.call, self.record
        return {
            "ping": lambda: call("ping"),
            "echo": lambda: call("echo", value=record),
            "echo+read": lambda: read_record(call("echo", value=record)),
        }

    def close(self):
        self.client.close()


class KorvaneClassesClient:
    """The same calls through the classes of korvane.load(): make_client's
    methods, a Record instance sent and one received."""
    name = "korvane classes"

    def __init__(self, port, module):
        self.client = korvane.make_client(module.ClientBench, "127.0.0.1", port)
        addr = lambda d: module.Address(**d)  # noqa: E731
        self.record = module.Record(**{**RECORD, "home": addr(ADDRESS), "places": [addr(p) for p in RECORD["places"]]})

    def calls(self):
        return method_calls(self.client, self.record)

    def close(self):
        self.client.close()


class ApacheClient:
    name = "Apache accelerated"

    def __init__(self, port, generated):
        ttypes, service = generated
        sock = TSocket.TSocket("127.0.0.1", port)
        self.transport = TTransport.TFramedTransport(sock)
        protocol = TBinaryProtocol.TBinaryProtocolAccelerated(self.transport)
        self.transport.open()
        sock.handle.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as korvane does
        self.client = service.Client(protocol)
        addr = lambda d: ttypes.Address(**d)  # noqa: E731
        self.record = ttypes.Record(**{**RECORD, "home": addr(ADDRESS), "places": [addr(p) for p in RECORD["places"]]})
        check_accelerated(protocol, self.client, self.record)

    def calls(self):
        return method_calls(self.client, self.record)

    def close(self):
        self.transport.close()


def check_accelerated(protocol, client, record):
    """The generated code takes the C path only for these conditions; count
    that it really does."""
    assert protocol._fast_encode is fastbinary.encode_binary, "fastbinary encoder not in use"
    assert protocol._fast_decode is fastbinary.decode_binary, "fastbinary decoder not in use"
    assert isinstance(protocol.trans, TTransport.CReadableTransport)
    used = {"encode": 0, "decode": 0}

    def counting(kind, function):
        def wrapper(*args):
            used[kind] += 1
            return function(*args)
        return wrapper

    protocol._fast_encode = counting("encode", fastbinary.encode_binary)
    protocol._fast_decode = counting("decode", fastbinary.decode_binary)
    assert client.echo(record) == record
    assert used["encode"] >= 1 and used["decode"] >= 1, f"C accelerator not used: {used}"
    protocol._fast_encode, protocol._fast_decode = fastbinary.encode_binary, fastbinary.decode_binary


# --- measurement ----------------------------------------------------------------


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(clients, call_name, duration):
    """Every client calls on its own thread for `duration` seconds. Returns
    (calls per second, CPU microseconds per call)."""
    functions = [c.calls()[call_name] for c in clients]
    counts = [0] * len(clients)
    start_gate = threading.Barrier(len(clients) + 1)
    deadline = [0.0]

    def body(i):
        f = functions[i]
        start_gate.wait()
        n = 0
        while time.perf_counter() < deadline[0]:
            for _ in range(20):
                f()
            n += 20
        counts[i] = n

    threads = [threading.Thread(target=body, args=(i,)) for i in range(len(clients))]
    for t in threads:
        t.start()
    cpu0, wall0 = cpu_seconds(), time.perf_counter()
    deadline[0] = wall0 + duration
    start_gate.wait()
    for t in threads:
        t.join()
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    total = sum(counts)
    return total / wall, cpu / total * 1e6


def warm_measure(clients, call_name, duration):
    """measure() after a tenth of a second of warming up."""
    measure(clients, call_name, 0.1)
    return measure(clients, call_name, duration)


def start_server(binary, mode="nonblocking"):
    server = subprocess.Popen([binary, mode], stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        server.kill()
        raise SystemExit(f"benchmark server did not start: {line}")
    return server, int(line[1])


def parse_args(usage, flags=("--quick",)):
    """(the one positional argument, the --json PATH or None, the flags
    given) from the command line; exits with `usage` on anything else."""
    argv = sys.argv[1:]
    json_path = None
    if "--json" in argv:
        at = argv.index("--json")
        if at + 1 >= len(argv):
            raise SystemExit(usage)
        json_path = argv[at + 1]
        del argv[at:at + 2]
    given = {a for a in argv if a.startswith("--")}
    positional = [a for a in argv if not a.startswith("--")]
    if len(positional) != 1 or not given <= set(flags):
        raise SystemExit(usage)
    return positional[0], json_path, given


def main():
    binary, json_path, flags = parse_args(__doc__, ("--quick", "--threaded-server"))
    duration, rounds = (0.3, 1) if "--quick" in flags else (1.0, 5)
    mode = "threaded" if "--threaded-server" in flags else "nonblocking"

    server, port = start_server(binary, mode)
    try:
        with tempfile.TemporaryDirectory() as directory:
            apache_thrift.generate(IDL, Path(directory), "client_bench_apache")
            sys.path.insert(0, directory)
            generated = (importlib.import_module("client_bench_apache.ttypes"),
                         importlib.import_module("client_bench_apache.ClientBench"))
            idl_file = Path(directory) / "client_bench.thrift"
            idl_file.write_text(IDL)
            module = korvane.load(idl_file)
            results = run(port, generated, module, duration, rounds, mode)
            if json_path:
                write_section(json_path, "client",
                              f"RPC client against Apache Thrift's C++ {mode} server (framed, Binary, 127.0.0.1)",
                              "calls/s", ["Apache accelerated"],
                              [(f"{call} x{threads}", name, rate)
                               for (call, threads, name), (rate, _) in results.items()])
    finally:
        server.kill()
        server.wait()


def run(port, generated, module, duration, rounds, mode):
    kinds = [lambda: KorvaneClient(port), lambda: KorvaneClassesClient(port, module),
             lambda: ApacheClient(port, generated)]
    # (call, threads, client) -> (calls/s, CPU us/call), each the best of the
    # rounds: other load on the machine only ever makes them worse.
    results = {}
    for threads in (1, 4):
        pools = [[make() for _ in range(threads)] for make in kinds]
        for call_name in ("ping", "echo", "echo+read"):
            for _ in range(rounds):  # interleaved, so drift hits both alike
                for pool in pools:
                    rate, cpu = warm_measure(pool, call_name, duration)
                    key = (call_name, threads, pool[0].name)
                    best_rate, best_cpu = results.get(key, (0.0, float("inf")))
                    results[key] = (max(rate, best_rate), min(cpu, best_cpu))
        for pool in pools:
            for c in pool:
                c.close()
    print_table(results, mode)
    return results


def print_table(results, mode):
    print(f"RPC client: calls per second against Apache Thrift's C++ {mode} server (framed, Binary, 127.0.0.1)")
    print(f"{'call':<10} {'threads':>7} {'korvane':>10} {'Apache accel':>13} {'ratio':>6}"
          f" {'korvane CPU/call':>17} {'Apache CPU/call':>16} {'CPU ratio':>9}"
          f" {'classes':>10} {'x korvane':>9} {'classes CPU/call':>17} {'CPU x korvane':>13}")
    for (call_name, threads, name), (rate, cpu) in results.items():
        if name != "korvane":
            continue
        other_rate, other_cpu = results[(call_name, threads, "Apache accelerated")]
        classes_rate, classes_cpu = results[(call_name, threads, "korvane classes")]
        print(f"{call_name:<10} {threads:>7} {rate:>10,.0f} {other_rate:>13,.0f} {rate / other_rate:>5.2f}x"
              f" {cpu:>14.1f} us {other_cpu:>13.1f} us {other_cpu / cpu:>8.2f}x"
              f" {classes_rate:>10,.0f} {classes_rate / rate:>8.2f}x {classes_cpu:>14.1f} us {cpu / classes_cpu:>12.2f}x")
    print("ratio: korvane calls/s over Apache's; CPU ratio: Apache's CPU time per call over korvane's;")
    print("classes: calls through make_client with korvane.load()'s classes; x korvane: their calls/s over")
    print("ThriftClient.call's, and ThriftClient.call's CPU time per call over theirs.")
    print("The server runs on the same cores, so with 4 threads the rates also measure the server.")


if __name__ == "__main__":
    main()
