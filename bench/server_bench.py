"""RPC server benchmark: calls per second and server CPU time per call of
korvane's ThriftServer with plain Python handlers, next to Apache Thrift's
Python servers with the C accelerator (TThreadedServer, TThreadPoolServer)
and Apache Thrift's C++ TThreadedServer as the native bound, in the same run.

The load is Apache Thrift's C++ client (bench_load_client) with 1, 4 and 16
connections, framed transport, Binary protocol, 127.0.0.1: `ping` (no
arguments, void) and `echo` of a representative struct
(bench/client_bench.thrift). Each server runs in a child process whose CPU
time (user + system, all threads) is read from /proc before and after each
load; every figure is the median of --repeats loads. korvane also runs
with `async def` handlers, and with each worker count of --workers
(default 1 and 2: korvane-w1, korvane-w2).

Then the same in the standard Compact protocol (--protocols, default
binary,compact): korvane's server with plain handlers in StandardCompact,
Apache's Python servers with the accelerated TCompactProtocol and its C++
server with TCompactProtocol, loaded by the C++ client in TCompactProtocol.

Usage:
  server_bench.py BENCH_BUILD_DIR [--quick] [--seconds S] [--repeats R] [--workers N,M] [--only A,B]
                  [--protocols binary,compact] [--json PATH]

PATH receives the figures (bench/results.py).

BENCH_BUILD_DIR holds bench/bench_load_client and bench/bench_client_server;
korvane must be importable (PYTHONPATH).
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
IDL_PATH = HERE / "client_bench.thrift"
PYTHON = sys.executable
CONNECTIONS = (1, 4, 16)
PROCESSES = (1, 2)  # korvane-p1, korvane-p2: serve_processes
METHODS = ("ping", "echo")


# --- the servers, each run as `server_bench.py --serve KIND` ----------------------


def serve_korvane(kind, workers, protocol):
    import korvane

    parser = korvane.ThriftParser()
    parser.parse(IDL_PATH.read_text())
    wire = korvane.ProtocolType.StandardCompact if protocol == "compact" else korvane.ProtocolType.Binary
    server = korvane.ThriftServer(parser.get_service("ClientBench"), workers=workers, protocol=wire)
    server.set_parser(parser)
    if kind == "korvane-async":
        async def ping():
            return None

        async def echo(value):
            return value
    else:
        def ping():
            return None

        def echo(value):
            return value
    server.register_handler("ping", ping)
    server.register_handler("echo", echo)
    server.serve("127.0.0.1", 0)  # returns once bound
    announce(server.port)
    sys.stdin.read()  # until the parent closes it
    server.stop()


def serve_korvane_processes(processes):
    import logging
    import signal
    import socket
    import threading

    import korvane

    parser = korvane.ThriftParser()
    parser.parse(IDL_PATH.read_text())

    def make_server():
        server = korvane.ThriftServer(parser.get_service("ClientBench"), workers=1)
        server.set_parser(parser)
        server.register_handler("ping", lambda: None)
        server.register_handler("echo", lambda value: value)
        return server

    # The port is held (bound, not listening) until the processes listen on it.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]

    class Ready(logging.Handler):
        def emit(self, record):
            if "listening on" in record.getMessage():
                announce(port)

    logging.getLogger("korvane.server").addHandler(Ready())
    logging.getLogger("korvane.server").setLevel(logging.INFO)

    def stop_when_stdin_closes():
        sys.stdin.read()
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    korvane.serve_processes(make_server, "127.0.0.1", port, processes)


def serve_apache(kind, protocol):
    import threading

    sys.path.insert(0, str(HERE.parent / "tests" / "python"))
    import apache_thrift
    from thrift.protocol import TBinaryProtocol, TCompactProtocol
    from thrift.server import TServer
    from thrift.transport import TSocket, TTransport

    directory = tempfile.mkdtemp(prefix="server_bench_")
    apache_thrift.generate(IDL_PATH.read_text(), Path(directory), "server_bench_peer")
    sys.path.insert(0, directory)
    from server_bench_peer import ClientBench

    class Handler:
        def ping(self):
            pass

        def echo(self, value):
            return value

    processor = ClientBench.Processor(Handler())
    sock = TSocket.TServerSocket(host="127.0.0.1", port=0)
    if protocol == "compact":
        factory = TCompactProtocol.TCompactProtocolAcceleratedFactory()
    else:
        factory = TBinaryProtocol.TBinaryProtocolAcceleratedFactory()
    args = (processor, sock, TTransport.TFramedTransportFactory(), factory)
    if kind == "apache-threaded":
        server = TServer.TThreadedServer(*args, daemon=True)
    else:
        server = TServer.TThreadPoolServer(*args, daemon=True)
        server.setNumThreads(max(CONNECTIONS))  # a pool thread serves one connection until it closes
    sock.listen()
    announce(sock.handle.getsockname()[1])
    # TServer.serve() listens again; serve the already bound socket instead.
    sock.listen = lambda: None
    threading.Thread(target=server.serve, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


def announce(port):
    print(f"port {port}", flush=True)


# --- the driver ------------------------------------------------------------------


class Child:
    """A server process; its port and CPU time so far."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline()
        while line and not line.startswith("port "):
            line = self.proc.stdout.readline()  # korvane's banner comes first
        if not line:
            raise RuntimeError(f"server {argv} did not start")
        self.port = int(line.split()[1])

    def cpu_seconds(self):
        """This process's CPU time and that of its children (server processes)."""
        total = 0
        for pid, fields in processes():
            if pid == self.proc.pid or int(fields[1]) == self.proc.pid:
                total += int(fields[11]) + int(fields[12])
        return total / os.sysconf("SC_CLK_TCK")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def processes():
    """(pid, fields of /proc/PID/stat after the command name) of every process."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    yield int(entry), f.read().rsplit(")", 1)[1].split()
            except OSError:
                pass  # ended meanwhile


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def load(load_client, port, connections, seconds, method, protocol):
    """(calls counted, seconds counted, calls in all, the load client's CPU seconds)."""
    before = children_cpu_seconds()
    out = subprocess.run([str(load_client), str(port), str(connections), str(seconds), method, protocol],
                         capture_output=True, text=True, timeout=seconds * 3 + 60)
    if out.returncode != 0:
        raise RuntimeError(f"load client failed: {out.stderr.strip()}")
    words = out.stdout.split()
    return int(words[1]), float(words[3]), int(words[5]), children_cpu_seconds() - before


def measure(child, load_client, connections, seconds, method, protocol, repeats):
    """(calls/s, server CPU seconds per call, load client CPU seconds per call)
    of the median of `repeats` loads."""
    runs = []
    for _ in range(repeats):
        before = child.cpu_seconds()
        calls, elapsed, total, client_cpu = load(load_client, child.port, connections, seconds, method, protocol)
        runs.append((calls / elapsed, (child.cpu_seconds() - before) / max(total, 1), client_cpu / max(total, 1)))
    runs.sort()
    return runs[len(runs) // 2]


def korvane_names(workers):
    """korvane's servers, plain and async def, for each worker count."""
    return [(f"{kind}-w{count}", kind, count) for count in workers for kind in ("korvane", "korvane-async")]


def server_list(build, workers, protocols):
    """(name, protocol, argv) of every server to load, Binary ones first."""
    cpp_server = Path(build) / "bench" / "bench_client_server"
    me = [PYTHON, str(Path(__file__).resolve())]
    servers = []
    if "binary" in protocols:
        servers += [(name, "binary", me + ["--serve", kind, "--workers", str(count)])
                    for name, kind, count in korvane_names(workers)]
        servers += [(f"korvane-p{count}", "binary", me + ["--serve", "korvane-processes", "--processes", str(count)])
                    for count in PROCESSES]
        servers += [
            ("apache-threaded", "binary", me + ["--serve", "apache-threaded"]),
            ("apache-pool", "binary", me + ["--serve", "apache-pool"]),
            ("cpp-threaded", "binary", [str(cpp_server), "threaded"]),
        ]
    if "compact" in protocols:
        # Plain handlers only: the protocol costs the same either way.
        compact = ["--protocol", "compact"]
        servers += [(f"korvane-w{count}", "compact", me + ["--serve", "korvane", "--workers", str(count)] + compact)
                    for count in workers]
        servers += [
            ("apache-threaded", "compact", me + ["--serve", "apache-threaded"] + compact),
            ("apache-pool", "compact", me + ["--serve", "apache-pool"] + compact),
            ("cpp-threaded", "compact", [str(cpp_server), "threaded", "compact"]),
        ]
    return servers


def run(build, seconds, repeats, workers, only, protocols):
    """Figures keyed by (server, protocol, method, connections)."""
    load_client = Path(build) / "bench" / "bench_load_client"
    servers = server_list(build, workers, protocols)
    if only:
        # "korvane" selects korvane-w1, korvane-w2, ...
        servers = [server for server in servers if server[0] in only or server[0].rsplit("-w", 1)[0] in only]
    results, costs = {}, {}
    print(f"{'server':16} {'protocol':8} {'method':6} {'conns':>5} {'calls/s':>10} {'server CPU us/call':>19} "
          f"{'load client CPU us/call':>24}")
    for name, protocol, argv in servers:
        child = Child(argv)
        try:
            load(load_client, child.port, 4, 0.5, "echo", protocol)  # warm-up
            for method in METHODS:
                for connections in CONNECTIONS:
                    rate, cpu, client_cpu = measure(child, load_client, connections, seconds, method, protocol,
                                                    repeats)
                    key = name, protocol, method, connections
                    results[key] = rate
                    costs[key] = cpu, client_cpu
                    print(f"{name:16} {protocol:8} {method:6} {connections:5} {rate:10.0f} {cpu * 1e6:19.1f} "
                          f"{client_cpu * 1e6:24.1f}", flush=True)
        finally:
            child.close()
    return results, costs


def report_processes(results, costs):
    """Two server processes against one, under the same load."""
    if not all((name, "binary", "ping", 4) in results for name in ("korvane-p1", "korvane-p2")):
        return
    print()
    print("korvane-p2 (two server processes) against korvane-p1 (one), under the same load; the load client")
    print("shares the 2 cores, so its CPU per call is given too:")
    for method in METHODS:
        for connections in CONNECTIONS:
            one = results["korvane-p1", "binary", method, connections]
            two = results["korvane-p2", "binary", method, connections]
            (cpu1, client1) = costs["korvane-p1", "binary", method, connections]
            (cpu2, client2) = costs["korvane-p2", "binary", method, connections]
            print(f"  {method:6} {connections:2} connections: {two / one:5.2f}x the calls/s "
                  f"({one:.0f} -> {two:.0f}); server CPU {cpu1 * 1e6:.1f} -> {cpu2 * 1e6:.1f} us/call; "
                  f"load client CPU {client1 * 1e6:.1f} -> {client2 * 1e6:.1f} us/call")


PROTOCOL_NAMES = {"binary": "Binary", "compact": "standard Compact (Apache: TCompactProtocol)"}


def report(results, workers):
    for protocol, title in PROTOCOL_NAMES.items():
        if not all((name, protocol, "ping", 1) in results for name in ("apache-threaded", "apache-pool",
                                                                        "cpp-threaded")):
            continue
        for name, _, _ in korvane_names(workers):
            if (name, protocol, "ping", 1) not in results:
                continue
            print()
            print(f"{name} against the best Apache Python server and the C++ TThreadedServer, {title}:")
            for method in METHODS:
                for connections in CONNECTIONS:
                    ours = results[name, protocol, method, connections]
                    python_best = max(results["apache-threaded", protocol, method, connections],
                                      results["apache-pool", protocol, method, connections])
                    native = results["cpp-threaded", protocol, method, connections]
                    print(f"  {method:6} {connections:2} connections: {ours / python_best:5.2f}x best Apache "
                          f"Python, {ours / native:5.2f}x C++")


def case_name(protocol, method, connections):
    suffix = "" if protocol == "binary" else "\nstd compact"
    return f"{method} {connections} conn{suffix}"


def report_targets(results, costs, workers):
    """Per case, in Binary: korvane plain and async def against the best
    Apache Python server (target 2x at 4 and 16 connections), async def
    against plain (target 0.7x), and server CPU per call of both next to
    Apache's C++ server."""
    pythons = ("apache-threaded", "apache-pool")
    for count in workers:
        plain, coro = f"korvane-w{count}", f"korvane-async-w{count}"
        if not all((name, "binary", "ping", 1) in results for name in (plain, coro) + pythons):
            continue
        native = ("cpp-threaded", "binary", "ping", 1) in results
        print()
        print(f"{plain} (def handlers) and {coro} (async def handlers), Binary; targets at 4 and 16 "
              f"connections: 2x the best Apache Python server, async/plain 0.7x:")
        print(f"  {'method':6} {'conns':>5} {'plain x Python':>15} {'async x Python':>15} {'async/plain':>12}   "
              f"server CPU us/call: {'plain':>6} {'async':>6}" + (f" {'C++':>6}" if native else ""))
        for method in METHODS:
            for connections in CONNECTIONS:
                case = "binary", method, connections
                python_best = max(results[(name,) + case] for name in pythons)
                ours, theirs = results[(plain,) + case], results[(coro,) + case]
                cpu = [costs[(name,) + case][0] * 1e6 for name in (plain, coro)]
                if native:
                    cpu.append(costs[("cpp-threaded",) + case][0] * 1e6)
                print(f"  {method:6} {connections:5} {ours / python_best:14.2f}x {theirs / python_best:14.2f}x "
                      f"{theirs / ours:11.2f}x   {'':19} " + " ".join(f"{value:6.1f}" for value in cpu))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?")
    parser.add_argument("--quick", action="store_true", help="one load of 1 second per figure")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", default="1,2",
                        help="korvane's worker threads, comma-separated counts to compare (0: automatic)")
    parser.add_argument("--only", default="", help="comma-separated server names")
    parser.add_argument("--protocols", default="binary,compact",
                        help="comma-separated: binary, compact (the standard Compact protocol)")
    parser.add_argument("--processes", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--protocol", default="binary", choices=["binary", "compact"], help=argparse.SUPPRESS)
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    args = parser.parse_args()
    workers = [int(count) for count in args.workers.split(",")]
    if args.serve:
        if args.serve == "korvane-processes":
            serve_korvane_processes(args.processes)
        elif args.serve.startswith("korvane"):
            serve_korvane(args.serve, workers[0], args.protocol)
        else:
            serve_apache(args.serve, args.protocol)
        return
    if not args.build:
        parser.error("BENCH_BUILD_DIR is required")
    protocols = [p for p in args.protocols.split(",") if p]
    unknown = set(protocols) - set(PROTOCOL_NAMES)
    if unknown:
        parser.error(f"unknown protocols: {', '.join(sorted(unknown))}")
    if args.quick:
        args.seconds, args.repeats = 1.0, 1
    results, costs = run(args.build, args.seconds, args.repeats, workers, [n for n in args.only.split(",") if n],
                         protocols)
    report(results, workers)
    report_targets(results, costs, workers)
    report_processes(results, costs)
    if args.json:
        sys.path.insert(0, str(HERE))
        from results import write_section

        write_section(args.json, "server",
                      "RPC server loaded by Apache Thrift's C++ client (framed; Binary, and standard Compact "
                      "where named; korvane-wN: N workers, 0 automatic; korvane-pN: N server processes)",
                      "calls/s", ["apache-threaded", "apache-pool"],
                      [(case_name(protocol, method, connections), name, rate)
                       for (name, protocol, method, connections), rate in results.items()])


if __name__ == "__main__":
    main()
