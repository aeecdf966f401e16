"""TLS benchmark: calls per second over TLS 1.3 (framed, Binary, 127.0.0.1)
with 1 and 4 connections, `ping` (void, no arguments) and a 1 KB `echo`.

- server: korvane's ThriftServer (2 workers) next to Apache Thrift's Python
  TThreadedServer on a TSSLServerSocket (accelerated Binary protocol), both
  loaded by korvane's TLS client;
- client: korvane's ThriftClient next to Apache Thrift's Python TSSLSocket
  client (accelerated), both against korvane's TLS server;
- cost: korvane client and server with and without TLS.

Every connection is driven by a process of its own, so that the load
generators do not share an interpreter lock. On a machine whose cores are
shared, calls per second are bounded by whichever side gets the CPU, so
the figures compared are calls per CPU second of the side measured: the
server's process (all threads, from /proc) for the server rows, the load
processes' own for the client and cost rows; calls per second are printed
beside them. Certificates (a self-signed one for
localhost) are made by the openssl command in a temporary directory.

Usage:
  tls_bench.py [--quick] [--seconds S] [--json PATH]
"""

import argparse
import os
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = sys.executable
IDL = "service TlsBench { void ping(), binary echo(1: binary data) }"
PAYLOAD = b"x" * 1024
CONNECTIONS = (1, 4)
METHODS = ("ping", "echo")


def make_cert(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def client_context(cert):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cert)
    return context


def apache_modules(directory):
    (Path(directory) / "tls_bench.thrift").write_text(IDL)
    subprocess.run(["thrift", "--gen", "py", "-out", directory, os.path.join(directory, "tls_bench.thrift")],
                   check=True)
    sys.path.insert(0, directory)
    from tls_bench import TlsBench  # noqa: E402  (generated)

    return TlsBench


# --- children --------------------------------------------------------------------


def serve(kind, directory, tls):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    context = server_context(cert, key) if tls else None
    if kind == "korvane":
        import korvane

        parser = korvane.ThriftParser()
        parser.parse(IDL)
        server = korvane.ThriftServer(parser.get_service("TlsBench"), workers=2)
        server.register_handler("ping", lambda: None)
        server.register_handler("echo", lambda data: data)
        server.serve("127.0.0.1", 0, ssl_context=context)
        print(server.port, flush=True)
        sys.stdin.read()
        server.stop()
        return
    from thrift.protocol import TBinaryProtocol
    from thrift.server import TServer
    from thrift.transport import TSocket, TSSLSocket, TTransport

    service = apache_modules(directory)

    class Handler:
        def ping(self):
            pass

        def echo(self, data):
            return data

    sock = (TSSLSocket.TSSLServerSocket("127.0.0.1", 0, ssl_context=context) if tls
            else TSocket.TServerSocket("127.0.0.1", 0))
    sock.listen()
    sock.listen = lambda: None  # serve() would listen again, on another port
    print(sock.handle.getsockname()[1], flush=True)
    server = TServer.TThreadedServer(service.Processor(Handler()), sock, TTransport.TFramedTransportFactory(),
                                     TBinaryProtocol.TBinaryProtocolAcceleratedFactory(), daemon=True)
    server.serve()


def load(kind, directory, port, method, seconds, tls):
    cert = os.path.join(directory, "cert.pem")
    context = client_context(cert) if tls else None
    if kind == "korvane":
        import korvane

        parser = korvane.ThriftParser()
        parser.parse(IDL)
        client = korvane.ThriftClient(parser.get_service("TlsBench"), "localhost", port, ssl_context=context)
        client.open()
        call = (lambda: client.call("ping")) if method == "ping" else (lambda: client.call("echo", data=PAYLOAD))
    else:
        from thrift.protocol import TBinaryProtocol
        from thrift.transport import TSocket, TSSLSocket, TTransport

        service = apache_modules(directory)
        import warnings

        warnings.simplefilter("ignore", DeprecationWarning)  # its use of ssl.match_hostname
        sock = (TSSLSocket.TSSLSocket("localhost", port, ssl_context=context) if tls
                else TSocket.TSocket("localhost", port))
        transport = TTransport.TFramedTransport(sock)
        transport.open()
        client = service.Client(TBinaryProtocol.TBinaryProtocolAccelerated(transport))
        call = client.ping if method == "ping" else (lambda: client.echo(PAYLOAD))
    call()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.readline()  # all connected: go
    calls, end = 0, time.monotonic() + seconds
    cpu = time.process_time()
    while time.monotonic() < end:
        for _ in range(20):
            call()
        calls += 20
    print(calls, time.process_time() - cpu, flush=True)


# --- the parent ----------------------------------------------------------------


def start_server(kind, directory, tls):
    child = subprocess.Popen([PYTHON, __file__, "--serve", kind, directory, str(int(tls))], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    while not line.strip().isdigit():  # skip the server's own lines
        line = child.stdout.readline()
    return child, int(line)


def stop_server(child):
    child.stdin.close()
    try:
        child.wait(5)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(client, directory, port, method, connections, seconds, tls, server_pid):
    """Calls per second, calls per server CPU second, calls per client CPU second."""
    children = [subprocess.Popen([PYTHON, __file__, "--load", client, directory, str(port), method, str(seconds),
                                  str(int(tls))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for _ in range(connections)]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    server_cpu = cpu_seconds(server_pid)
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    counts = [child.stdout.readline().split() for child in children]
    server_cpu = cpu_seconds(server_pid) - server_cpu
    for child in children:
        child.wait()
    calls = sum(int(c[0]) for c in counts)
    client_cpu = sum(float(c[1]) for c in counts)
    return calls / seconds, calls / max(server_cpu, 1e-3), calls / max(client_cpu, 1e-3)


def run(seconds):
    directory = tempfile.mkdtemp(prefix="korvane-tls-bench-")
    make_cert(directory)
    apache_modules(directory)  # generated once, before the children import it
    sections = {"tls_server": [], "tls_client": [], "tls_cost": []}
    plan = [
        ("tls_server", "korvane-server", "korvane", "korvane", True),
        ("tls_server", "apache-tsslserversocket", "apache", "korvane", True),
        ("tls_client", "korvane-client", "korvane", "korvane", True),
        ("tls_client", "apache-tsslsocket", "korvane", "apache", True),
        ("tls_cost", "korvane-tls", "korvane", "korvane", True),
        ("tls_cost", "korvane-plain", "korvane", "korvane", False),
    ]
    for name, impl, server_kind, client_kind, tls in plan:
        server, port = start_server(server_kind, directory, tls)
        try:
            for method in METHODS:
                for connections in CONNECTIONS:
                    rate, per_server_cpu, per_client_cpu = measure(client_kind, directory, port, method,
                                                                   connections, seconds, tls, server.pid)
                    case = f"{method} x{connections}"
                    sections[name].append((case, impl, per_server_cpu if name == "tls_server" else per_client_cpu))
                    print(f"{name:11} {impl:24} {case:8} {rate:8.0f} calls/s  {per_server_cpu:8.0f} per server "
                          f"CPU s  {per_client_cpu:8.0f} per client CPU s", flush=True)
        finally:
            stop_server(server)
    return sections


def report(sections):
    pairs = [("tls_server", "korvane-server", "apache-tsslserversocket", 2.0),
             ("tls_client", "korvane-client", "apache-tsslsocket", 1.3)]
    for name, ours, theirs, target in pairs:
        values = {(case, impl): value for case, impl, value in sections[name]}
        for case in sorted({case for case, _ in values}):
            ratio = values[(case, ours)] / values[(case, theirs)]
            print(f"{name}: {case}: korvane / Apache = {ratio:.2f}x calls per CPU second (target {target}x)")
    values = {(case, impl): value for case, impl, value in sections["tls_cost"]}
    for case in sorted({case for case, _ in values}):
        tls, plain = values[(case, "korvane-tls")], values[(case, "korvane-plain")]
        print(f"tls_cost: {case}: TLS gives {tls / plain:.2f} of plain TCP's calls per client CPU second")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        return serve(sys.argv[2], sys.argv[3], sys.argv[4] == "1")
    if len(sys.argv) > 1 and sys.argv[1] == "--load":
        _, _, kind, directory, port, method, seconds, tls = sys.argv
        return load(kind, directory, int(port), method, float(seconds), tls == "1")
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--json")
    args = parser.parse_args()
    sections = run(1.0 if args.quick else args.seconds)
    report(sections)
    if args.json:
        sys.path.insert(0, str(HERE))
        import results

        titles = {"tls_server": ("TLS server, loaded by korvane's TLS client", ["apache-tsslserversocket"]),
                  "tls_client": ("TLS client, against korvane's TLS server", ["apache-tsslsocket"]),
                  "tls_cost": ("korvane with and without TLS", ["korvane-plain"])}
        results.write_sections(args.json, [results.section(name, titles[name][0], "calls per CPU s", titles[name][1],
                                                           sections[name]) for name in sections])


if __name__ == "__main__":
    main()
