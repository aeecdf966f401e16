"""ThriftClient from several Python threads: one shared client serialises
its calls and hands every thread its own reply; separate clients wait on
the network in parallel, with the interpreter lock free."""

import threading
import time

import pytest

import korvane
from peers import ApacheServer, generate_apache, quiet_apache_logs

IDL = """
service Work {
  string tag(1: i32 worker, 2: i32 n),
  i32 slow(1: i32 n),
}
"""
DELAY = 0.2


class Handler:
    def tag(self, worker, n):
        return f"{worker}:{n}"

    def slow(self, n):
        time.sleep(DELAY)
        return n


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    quiet_apache_logs()
    _, service = generate_apache(IDL, tmp_path_factory.mktemp("apache"), "client_work")
    with ApacheServer(service, Handler()) as running:
        yield running


@pytest.fixture
def new_client(server, parse):
    service = parse(IDL).get_service("Work")
    clients = []

    def _new_client():
        client = korvane.ThriftClient(service, "127.0.0.1", server.port)
        client.open()
        clients.append(client)
        return client

    yield _new_client
    for client in clients:
        client.close()


def run_threads(count, target):
    """Runs target(i) on `count` threads; returns their results and the
    elapsed time."""
    results = [None] * count
    errors = []

    def body(i):
        try:
            results[i] = target(i)
        except Exception as error:  # reported by the test, not lost in a thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    elapsed = time.monotonic() - start
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors
    return results, elapsed


def test_threads_sharing_a_client_get_their_own_replies(new_client):
    client = new_client()
    calls = 200
    results, _ = run_threads(4, lambda i: [client.call("tag", worker=i, n=n) for n in range(calls)])
    for i, replies in enumerate(results):
        assert replies == [f"{i}:{n}" for n in range(calls)]


def test_separate_clients_wait_in_parallel(new_client):
    clients = [new_client() for _ in range(4)]
    results, elapsed = run_threads(4, lambda i: clients[i].call("slow", n=i))
    assert results == [0, 1, 2, 3]
    # One after another would take 4 x DELAY.
    assert elapsed < 2.5 * DELAY, f"4 calls took {elapsed:.2f} s"
