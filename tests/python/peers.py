"""Test peers for the RPC tests: a scripted socket peer that answers with
given raw bytes, wire builders for Binary messages, and Apache Thrift's
Python library serving classes generated at test time.

Everything listens on 127.0.0.1 with an ephemeral port, every blocking
socket operation has a timeout, and every thread is joined by stop().
"""

import importlib
import socket
import struct
import sys
import threading
import time

import apache_thrift
import korvane

TIMEOUT = 5.0
# A scripted peer closes every connection after this long, so that a client
# waiting for a reply that never comes fails instead of hanging the run.
LIFETIME = 30.0

# --- Binary wire builders -----------------------------------------------------

CALL, REPLY, EXCEPTION, ONEWAY = 1, 2, 3, 4
STOP = b"\x00"


def i16(v):
    return struct.pack(">h", v)


def i32(v):
    return struct.pack(">i", v)


def string(s):
    data = s.encode() if isinstance(s, str) else s
    return i32(len(data)) + data


def field(type_code, field_id, payload):
    return bytes([type_code]) + i16(field_id) + payload


def message(name, mtype, seq, body):
    """A Binary message: strict header, then the body struct as given."""
    return i32(-0x7FFF0000 | mtype) + string(name) + i32(seq) + body


def frame(data):
    return i32(len(data)) + data


def app_exception_body(text, type_):
    return field(11, 1, string(text)) + field(8, 2, i32(type_)) + STOP


# --- scripted peer --------------------------------------------------------------


class Close:
    """Script step: read one request, send `data`, then close the connection
    (with reset=True, abort it with RST)."""

    def __init__(self, data=b"", reset=False):
        self.data = data
        self.reset = reset


class ScriptedPeer:
    """Accepts connections one after another; on each it plays one script.

    A script is a list of steps. bytes: read one request, then send these
    bytes exactly (b"" sends nothing). Close(data): the same, then close.
    Requests are recorded in `requests` (framed: without the length prefix).
    After its last step a connection stays open until the client closes it.
    """

    def __init__(self, *scripts, framed=True):
        self.scripts = list(scripts)
        self.framed = framed
        self.requests = []
        self.accepted = 0
        self.errors = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(TIMEOUT)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._deadline = time.monotonic() + LIFETIME
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._listener.close()
        self._thread.join(TIMEOUT)
        assert not self._thread.is_alive(), "scripted peer did not stop"
        assert not self.errors, self.errors

    def _run(self):
        for script in self.scripts:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return  # stopped, or nobody came
            self.accepted += 1
            with conn:
                conn.settimeout(TIMEOUT)
                try:
                    self._play(conn, script)
                except OSError as error:
                    if not self._stop.is_set():
                        self.errors.append(error)

    def _play(self, conn, script):
        for step in script:
            self.requests.append(self._read_request(conn))
            if isinstance(step, Close):
                conn.sendall(step.data)
                if step.reset:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            conn.sendall(step)
        # Linger until the client closes or the test ends.
        conn.settimeout(0.05)
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                continue

    def _read_request(self, conn):
        if self.framed:
            (length,) = struct.unpack(">i", _recv_exactly(conn, 4))
            return _recv_exactly(conn, length)
        # A buffered request is small and written at once.
        data = conn.recv(65536)
        if not data:
            raise ConnectionError("client closed before its request")
        return data


def plain(value):
    """A decoded korvane value as plain Python data, sets as sorted lists."""
    if isinstance(value, korvane.ThriftStructInstance):
        return {k: plain(v) for k, v in value.to_dict().items() if v is not None}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, (set, frozenset)):
        return sorted(plain(v) for v in value)
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


def wait_until(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.005)


def _recv_exactly(conn, n):
    chunks = []
    while n > 0:
        chunk = conn.recv(min(n, 1 << 20))
        if not chunk:
            raise ConnectionError("client closed mid-request")
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


# --- Apache Thrift peer -------------------------------------------------------


def generate_apache(idl_text, tmp_path, name):
    """Runs `thrift --gen py` on the IDL; returns the generated ttypes module
    and the module of the IDL's service. `name` must be unique in the test
    run: the package stays imported."""
    ttypes, _ = apache_thrift.generate(idl_text, tmp_path, name)
    sys.path.insert(0, str(tmp_path))
    try:
        return ttypes, importlib.import_module(f"{name}.{_service_of(idl_text)}")
    finally:
        sys.path.remove(str(tmp_path))


def _service_of(idl_text):
    for line in idl_text.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "service":
            return words[1]
    raise ValueError("no service in IDL")


def apache_protocol_factory(protocol):
    """Apache's protocol factory for a korvane ProtocolType of the standard
    forms (Binary, StandardCompact, StandardJSON)."""
    import korvane
    from thrift.protocol import TBinaryProtocol, TCompactProtocol, TJSONProtocol

    return {
        korvane.ProtocolType.Binary: TBinaryProtocol.TBinaryProtocolFactory,
        korvane.ProtocolType.StandardCompact: TCompactProtocol.TCompactProtocolFactory,
        korvane.ProtocolType.StandardJSON: TJSONProtocol.TJSONProtocolFactory,
    }[protocol]()


class ApacheServer:
    """Apache Thrift's TThreadedServer, on its own thread, serving `handler`
    through the generated `service_module` (or serving `processor`, such
    as a TMultiplexedProcessor), Binary unless `protocol` names another
    standard form."""

    def __init__(self, service_module, handler, framed=True, server_socket=None, protocol=None, processor=None):
        """`server_socket`: a TServerSocket of another kind (Unix, TLS);
        by default TCP on 127.0.0.1 and a free port."""
        import korvane
        from thrift.server import TServer
        from thrift.transport import TSocket, TTransport

        factory = TTransport.TFramedTransportFactory() if framed else TTransport.TBufferedTransportFactory()
        self._socket = server_socket or TSocket.TServerSocket(host="127.0.0.1", port=0)
        self._server = TServer.TThreadedServer(
            processor or service_module.Processor(handler), self._socket, factory,
            apache_protocol_factory(protocol or korvane.ProtocolType.Binary), daemon=True)
        self._socket.listen()
        self.address = self._socket.handle.getsockname()
        self.port = self.address[1] if isinstance(self.address, tuple) else 0
        self._stop = threading.Event()
        self._workers = []
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # TThreadedServer.serve() accepts forever; this loop is its body with a
    # way out, and each connection still runs TThreadedServer.handle().
    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                client = self._socket.accept()
            except Exception:
                return
            if client is None:  # a failed TLS handshake
                continue
            if self._stop.is_set():
                client.close()
                return
            worker = threading.Thread(target=self._server.handle, args=(client,), daemon=True)
            worker.start()
            self._workers.append(worker)

    def stop(self):
        self._stop.set()
        # Wake the blocking accept with a connection of our own.
        try:
            if self.port:
                socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT).close()
            else:
                with socket.socket(socket.AF_UNIX) as wake:
                    wake.settimeout(TIMEOUT)
                    wake.connect(self.address)
        except OSError:
            pass
        self._thread.join(TIMEOUT)
        self._socket.close()
        for worker in self._workers:
            worker.join(TIMEOUT)  # ends when its client disconnects
        assert not self._thread.is_alive(), "Apache server did not stop"
        alive = [w for w in self._workers if w.is_alive()]
        assert not alive, f"{len(alive)} connection threads still running; close every client first"


def quiet_apache_logs():
    """Apache's server logs every handler failure with a traceback."""
    import logging

    logging.getLogger("thrift").setLevel(logging.CRITICAL)

