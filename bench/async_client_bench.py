"""asyncio client benchmark: calls per second of korvane's AsyncThriftClient
with 1, 16 and 256 calls in flight on one connection (and 1 on uvloop where
it is installed), next to Apache Thrift's blocking Python client with its C
accelerator on 1, 4 and 16 threads (a connection each) and korvane's
blocking ThriftClient on one thread, in the same run. Two servers: Apache Thrift's C++ nonblocking
server (bench/client_bench_server.cpp) and korvane's ThriftServer with two
workers in a process of its own. Framed transport, Binary protocol,
127.0.0.1.

Usage: async_client_bench.py BUILD_DIR [--quick] [--json PATH]
(PATH: the figures, bench/results.py)
"""

import asyncio
import importlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import korvane

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from client_bench import IDL, RECORD, ApacheClient, KorvaneClient, parse_args, start_server, warm_measure  # noqa: E402
from results import write_section  # noqa: E402

sys.path.insert(0, str(HERE.parent / "tests" / "python"))
import apache_thrift  # noqa: E402

try:
    import uvloop
except ImportError:  # the single call is also measured on uvloop where it is installed
    uvloop = None

IN_FLIGHT = (1, 16, 256)
THREADS = (1, 4, 16)
CALLS = ("ping", "echo")

KORVANE_SERVER = f"""
import sys, korvane
parser = korvane.ThriftParser()
parser.parse({IDL!r})
server = korvane.ThriftServer(parser.get_service("ClientBench"), workers=2)
server.set_parser(parser)
server.register_handler("ping", lambda: None)
server.register_handler("echo", lambda value: value)
server.serve("127.0.0.1", 0)
print("port", server.port, flush=True)
sys.stdin.read()
server.stop()
"""


def start_korvane_server(build):
    env = dict(os.environ, PYTHONPATH=build)
    server = subprocess.Popen([sys.executable, "-c", KORVANE_SERVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    for line in server.stdout:
        words = line.split()
        if len(words) == 2 and words[0] == "port":
            return server, int(words[1])
    server.kill()
    raise SystemExit("korvane's benchmark server did not start")


def stop(server):
    if server.stdin:
        server.stdin.close()
    try:
        server.wait(5)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


async def async_rate(port, call_name, in_flight, duration):
    """Calls per second of one AsyncThriftClient with `in_flight` coroutines,
    each awaiting one call after another."""
    parser = korvane.ThriftParser()
    parser.parse(IDL)
    client = korvane.AsyncThriftClient(parser.get_service("ClientBench"), "127.0.0.1", port)
    client.set_parser(parser)
    record = dict(RECORD)
    call = (lambda: client.call("ping")) if call_name == "ping" else (lambda: client.call("echo", value=record))
    async with client:
        for _ in range(20):
            await call()  # warm up
        counts = [0] * in_flight
        deadline = time.perf_counter() + duration

        async def worker(i):
            n = 0
            while time.perf_counter() < deadline:
                await call()
                n += 1
            counts[i] = n

        started = time.perf_counter()
        await asyncio.gather(*(worker(i) for i in range(in_flight)))
        return sum(counts) / (time.perf_counter() - started)


def blocking_rate(make, threads, call_name, duration):
    pool = [make() for _ in range(threads)]
    try:
        return warm_measure(pool, call_name, duration)[0]
    finally:
        for client in pool:
            client.close()


def run(server_name, port, generated, duration, rounds):
    """{(call, kind, n): best calls/s}; kind: "async", "apache" or "blocking"."""
    results = {}

    def keep(key, rate):
        results[key] = max(rate, results.get(key, 0.0))

    for call_name in CALLS:
        for _ in range(rounds):  # interleaved, so drift hits all alike
            for n in IN_FLIGHT:
                keep((call_name, "async", n), asyncio.run(async_rate(port, call_name, n, duration)))
            if uvloop:
                loop = uvloop.new_event_loop()
                try:
                    keep((call_name, "uvloop", 1), loop.run_until_complete(async_rate(port, call_name, 1, duration)))
                finally:
                    loop.close()
            for n in THREADS:
                keep((call_name, "apache", n),
                     blocking_rate(lambda: ApacheClient(port, generated), n, call_name, duration))
            keep((call_name, "blocking", 1), blocking_rate(lambda: KorvaneClient(port), 1, call_name, duration))
    print_table(server_name, results)
    return results


def print_table(server_name, results):
    print(f"asyncio client against the {server_name} server (framed, Binary, 127.0.0.1): calls per second")
    for call_name in CALLS:
        r = lambda kind, n: results[(call_name, kind, n)]  # noqa: E731
        async_cells = "  ".join(f"{n:>3} in flight {r('async', n):>9,.0f}" for n in IN_FLIGHT)
        apache_cells = "  ".join(f"{n:>2} threads {r('apache', n):>9,.0f}" for n in THREADS)
        print(f"  {call_name:<5} korvane async:    {async_cells}")
        print(f"  {call_name:<5} Apache blocking:  {apache_cells}")
        print(f"  {call_name:<5} korvane blocking:  1 thread {r('blocking', 1):>9,.0f}")
        if uvloop:
            print(f"  {call_name:<5} korvane async on uvloop:  1 in flight {r('uvloop', 1):>9,.0f}"
                  f" ({r('uvloop', 1) / r('blocking', 1):.2f}x korvane blocking)")
        print(f"  {call_name:<5} async 16 in flight / Apache 16 threads: "
              f"{r('async', 16) / r('apache', 16):.2f}x (target 2x); "
              f"async 1 in flight / korvane blocking: {r('async', 1) / r('blocking', 1):.2f}x (target 0.8x)")


def figures(server_name, results):
    """Cases for the plot: one per call and level of concurrency, Apache at
    the same number of threads (its best of 4 and 16 for 16 and more)."""
    rows = []
    for call_name in CALLS:
        for n in IN_FLIGHT:
            case = f"{call_name} x{n}\n{server_name} server"
            rows.append((case, "korvane async", results[(call_name, "async", n)]))
            apache = results[(call_name, "apache", 1)] if n == 1 else max(
                results[(call_name, "apache", t)] for t in THREADS if t > 1)
            rows.append((case, "Apache accelerated", apache))
            if n == 1:
                rows.append((case, "korvane blocking", results[(call_name, "blocking", 1)]))
                if uvloop:
                    rows.append((case, "korvane async, uvloop", results[(call_name, "uvloop", 1)]))
    return rows


def main():
    build, json_path, flags = parse_args(__doc__)
    duration, rounds = (0.3, 1) if "--quick" in flags else (1.0, 3)

    rows = []
    with tempfile.TemporaryDirectory() as directory:
        apache_thrift.generate(IDL, Path(directory), "async_bench_apache")
        sys.path.insert(0, directory)
        generated = (importlib.import_module("async_bench_apache.ttypes"),
                     importlib.import_module("async_bench_apache.ClientBench"))
        for server_name, start in (("C++", lambda: start_server(f"{build}/bench/bench_client_server")),
                                   ("korvane", lambda: start_korvane_server(build))):
            server, port = start()
            try:
                rows += figures(server_name, run(server_name, port, generated, duration, rounds))
            finally:
                if server_name == "korvane":
                    stop(server)
                else:
                    server.kill()
                    server.wait()
            print()
    if json_path:
        write_section(json_path, "async_client",
                      "asyncio client: calls on one connection against Apache's blocking client on threads",
                      "calls/s", ["Apache accelerated"], rows)


if __name__ == "__main__":
    main()
