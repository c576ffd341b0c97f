"""Graph.add_worker, set_coordinator and workers(): the registry in
registration order, and the coordinator's list read from a fake coordinator
in another process."""

import socket
from urllib.parse import parse_qs

import pytest

from vorn import Graph

from fake_coordinator import FakeCoordinator

DOCS = {
    "add_worker": ("($self, address, token=None, tags=None)",
                   "Register a remote worker for direct connection (mode B).\n\nUsage:\n"),
    "set_coordinator": ("($self, url, token=None)", "Set a coordinator for auto-discovery (mode C).\n\nUsage:\n"),
    "workers": ("($self)", "List known workers (from add_worker or coordinator).\n\n"
                           "Returns a list of dicts with worker info."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_signature_and_doc(name):
    signature, doc_start = DOCS[name]
    method = getattr(Graph, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc_start)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_fresh_graph_lists_nothing():
    assert Graph().workers() == []


def test_direct_workers_in_registration_order_without_tokens():
    g = Graph()
    g.add_worker("ws://a:8080", token="hidden-token", tags=["gpu", "big"])
    g.add_worker("ws://a:8080")
    g.add_worker("not even a url", None, ("x",))
    listed = g.workers()
    assert listed == [
        {"address": "ws://a:8080", "tags": ["gpu", "big"], "source": "direct"},
        {"address": "ws://a:8080", "tags": [], "source": "direct"},
        {"address": "not even a url", "tags": ["x"], "source": "direct"},
    ]
    assert list(listed[0]) == ["address", "tags", "source"]
    assert "hidden-token" not in repr(listed)
    # Each call builds new lists: changing one changes nothing in the graph.
    listed[0]["tags"].append("changed")
    assert g.workers()[0]["tags"] == ["gpu", "big"]


# A worker added again under a spelling that differs only by the slashes
# that end its address (which name the same worker) stays one entry: the
# first, as it was given. The same address again is a second entry.
@pytest.mark.parametrize("first, again", [
    ("ws://a:8080", "ws://a:8080/"),
    ("ws://a:8080/", "ws://a:8080"),
    ("ws://a:8080/x", "ws://a:8080/x//"),
])
def test_a_worker_added_again_under_another_spelling_stays_one_entry(first, again):
    g = Graph()
    g.add_worker(first, tags=["gpu"])
    g.add_worker(again, token="other", tags=["cpu"])
    g.add_worker("ws://a:8081")
    g.add_worker(first)
    assert g.workers() == [
        {"address": first, "tags": ["gpu"], "source": "direct"},
        {"address": "ws://a:8081", "tags": [], "source": "direct"},
        {"address": first, "tags": [], "source": "direct"},
    ]


@pytest.mark.parametrize(
    "args, kwargs, name",
    [
        ((3,), {}, "address"),
        ((None,), {}, "address"),
        (("ws://a",), {"token": 5}, "token"),
        (("ws://a",), {"tags": "gpu"}, "tags"),
        (("ws://a",), {"tags": ["gpu", 1]}, "tags"),
        (("ws://a",), {"tags": 7}, "tags"),
        (("ws://a",), {"weight": 1}, "weight"),
    ],
)
def test_add_worker_argument_errors_register_nothing(args, kwargs, name):
    g = Graph()
    with pytest.raises(TypeError, match=name):
        g.add_worker(*args, **kwargs)
    assert g.workers() == []


def test_tags_given_as_one_text_are_not_its_characters():
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        Graph().add_worker("ws://a", tags="gpu")


@pytest.mark.parametrize("args, kwargs, name", [((None,), {}, "url"), (("http://c",), {"token": 1}, "token")])
def test_set_coordinator_argument_errors(args, kwargs, name):
    with pytest.raises(TypeError, match=name):
        Graph().set_coordinator(*args, **kwargs)


@pytest.mark.parametrize(
    "status, body, added",
    [
        (200, b'[{"worker_id": "w1", "address": "ws://h:1"}, 3, "x"]',
         [{"worker_id": "w1", "address": "ws://h:1"}, 3, "x"]),
        # The list counts whatever the status.
        (503, b'[{"worker_id": "w2"}]', [{"worker_id": "w2"}]),
        (200, b'{"workers": []}', []),
        (200, b"not json", []),
        (200, b"", []),
        (200, b"[\"\xff\xfe\"]", ["\ufffd\ufffd"]),
    ],
)
def test_coordinator_list_follows_the_direct_entries(tmp_path, status, body, added):
    with FakeCoordinator(tmp_path, status=status, body=body) as coordinator:
        g = Graph()
        g.add_worker("ws://direct:8080")
        g.set_coordinator(coordinator.url)
        listed = g.workers()
        [request] = coordinator.requests()
    assert listed == [{"address": "ws://direct:8080", "tags": [], "source": "direct"}] + added
    assert (request["method"], request["path"]) == ("GET", "/workers")


def test_coordinator_token_travels_form_encoded(tmp_path):
    with FakeCoordinator(tmp_path) as coordinator:
        g = Graph()
        g.set_coordinator(coordinator.url, token="a b&c=d/é")
        assert g.workers() == []
        [request] = coordinator.requests()
    path, query = request["path"].split("?")
    assert path == "/workers"
    assert parse_qs(query) == {"token": ["a b&c=d/é"]}


def test_coordinator_setting_is_replaced(tmp_path):
    with FakeCoordinator(tmp_path, body=b'["first"]') as first, \
            FakeCoordinator(tmp_path, body=b'["second"]') as second:
        g = Graph()
        g.set_coordinator(first.url)
        g.set_coordinator(second.url)
        assert g.workers() == ["second"]
        assert first.requests() == []


@pytest.mark.parametrize("url", [lambda: f"http://127.0.0.1:{closed_port()}", lambda: "no scheme at all",
                                 lambda: "http://exa mple/"])
def test_unreachable_coordinator_leaves_the_direct_entries(url):
    g = Graph()
    g.add_worker("ws://direct:8080", tags=["t"])
    g.set_coordinator(url())
    assert g.workers() == [{"address": "ws://direct:8080", "tags": ["t"], "source": "direct"}]


@pytest.mark.parametrize("call", [
    lambda g: g.add_worker("ws://a"),
    lambda g: g.set_coordinator("http://c"),
    lambda g: g.workers(),
    lambda g: g.set_data_store("local", path="/nonexistent-never-made"),
])
def test_uninitialised_graph_refuses_remote_methods(call):
    with pytest.raises(TypeError):
        call(Graph.__new__(Graph))


def test_coordinator_alone_leaves_fit_and_forward_local():
    from graph_filters import AddOne

    g = Graph()
    g.node("add", AddOne())
    g.set_coordinator(f"http://127.0.0.1:{closed_port()}")
    g.fit([1.0])
    assert g.forward([1.0, 2.0]) == [2.0, 3.0]
