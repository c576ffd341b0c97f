"""Graph.shutdown_worker and shutdown_workers against stand-in workers in
other processes: the message, the token looked up among the registered
workers, failures raised or reported on standard error without the token."""

import json
import socket

import pytest

from vorn import Graph

from fake_worker_peer import FakeWorkerPeer

EMPTY_SHUTDOWN = '{"type":"Shutdown","reason":""}'


def closed_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"ws://127.0.0.1:{s.getsockname()[1]}"


@pytest.mark.parametrize("name, signature, first", [
    ("shutdown_worker", "($self, address, reason=None)", "Shutdown a specific worker by address."),
    ("shutdown_workers", "($self, reason=None)", "Shutdown all registered workers."),
])
def test_signature_and_doc(name, signature, first):
    method = getattr(Graph, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(first + "\n\nUsage:\n")


def test_unregistered_address_gets_the_empty_reason_without_token(tmp_path):
    with FakeWorkerPeer(tmp_path) as peer:
        assert Graph().shutdown_worker(peer.address) is None
        [got] = peer.messages(1)
    assert got == {"path": "/ws", "text": EMPTY_SHUTDOWN}
    assert len(EMPTY_SHUTDOWN) == 31


def test_registered_token_and_reason_letter_for_letter(tmp_path):
    reason = 'Maintenance "now" é\n'
    with FakeWorkerPeer(tmp_path, token="tok-1") as peer:
        g = Graph()
        g.add_worker(peer.address, token="tok-1")
        g.shutdown_worker(peer.address, reason=reason)
        [got] = peer.messages(1)
        # The graph still lists the worker.
        assert g.workers() == [{"address": peer.address, "tags": [], "source": "direct"}]
    assert got["path"] == "/ws?token=tok-1"
    assert json.loads(got["text"]) == {"type": "Shutdown", "reason": reason}
    assert got["text"].startswith('{"type":"Shutdown",')


def test_first_matching_entry_decides_even_without_token(tmp_path):
    with FakeWorkerPeer(tmp_path) as peer:
        g = Graph()
        g.add_worker(peer.address)
        g.add_worker(peer.address, token="later")
        g.shutdown_worker(peer.address)
        [got] = peer.messages(1)
    assert got["path"] == "/ws"


def test_address_with_a_trailing_slash_finds_its_entry(tmp_path):
    # "ws://host:port/" names the same worker as "ws://host:port": its
    # registered token goes with the shutdown.
    with FakeWorkerPeer(tmp_path, token="needed-token") as peer:
        g = Graph()
        g.add_worker(peer.address, token="needed-token")
        g.shutdown_worker(peer.address + "/")
        [got] = peer.messages(1)
    assert got["path"] == "/ws?token=needed-token"


@pytest.mark.parametrize("address", [closed_address, lambda: "http://127.0.0.1:1", lambda: "not a url"])
def test_unreachable_worker_raises_connect_error(address):
    with pytest.raises(RuntimeError) as err:
        Graph().shutdown_worker(address())
    assert str(err.value).startswith("WS connect: ")


def test_shutdown_workers_goes_on_past_a_failure_and_keeps_the_token_out(tmp_path, capfd):
    with FakeWorkerPeer(tmp_path) as first, FakeWorkerPeer(tmp_path, token="t3") as third:
        dead = closed_address()
        g = Graph()
        g.add_worker(first.address)
        g.add_worker(dead, token="hush-hush-token")
        g.add_worker(third.address, token="t3")
        assert g.shutdown_workers(reason="end") is None
        [to_first] = first.messages(1)
        [to_third] = third.messages(1)
    err = capfd.readouterr().err
    assert to_first == {"path": "/ws", "text": '{"type":"Shutdown","reason":"end"}'}
    assert to_third["path"] == "/ws?token=t3"
    [line] = [l for l in err.splitlines() if l.startswith("Warning: ")]
    assert line.startswith(f"Warning: failed to shutdown {dead}: RuntimeError: WS connect: ")
    assert "hush" not in err


def test_shutdown_workers_without_workers_sends_nothing(capfd):
    assert Graph().shutdown_workers() is None
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("call, name", [
    (lambda g: g.shutdown_worker(3), "address"),
    (lambda g: g.shutdown_worker("ws://a", reason=1), "reason"),
    (lambda g: g.shutdown_workers(reason=b"x"), "reason"),
])
def test_argument_errors(call, name):
    with pytest.raises(TypeError, match=name):
        call(Graph())


@pytest.mark.parametrize("call", [lambda g: g.shutdown_worker("ws://a"), lambda g: g.shutdown_workers()])
def test_uninitialised_graph_refuses(call):
    with pytest.raises(TypeError):
        call(Graph.__new__(Graph))
