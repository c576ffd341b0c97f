"""How often a filter's metadata attributes are read, and that a forward on an
unchanged graph reuses its plan without changing what comes out: outputs,
events and errors stay those of a fresh compile, and a change of a filter's
metadata or of the graph is seen by the next call."""

from vorn import Graph

from test_graph_events import Collector

META_ATTRS = ("_cacheable", "_differentiable", "_kind", "_stream_mode")


class MetaCounting:
    """Adds its offset; counts every lookup of a metadata attribute."""

    def __init__(self, offset):
        self.offset = offset
        object.__setattr__(self, "_reads", {name: 0 for name in META_ATTRS})

    def __getattribute__(self, name):
        if name in META_ATTRS:
            object.__getattribute__(self, "_reads")[name] += 1
        return object.__getattribute__(self, name)

    def reads(self):
        counts = object.__getattribute__(self, "_reads")
        taken = dict(counts)
        for name in counts:
            counts[name] = 0
        return taken

    def fit(self, x, y):
        return {"k": self.offset}

    def forward(self, x, state):
        return [v + state["k"] for v in x or []]  # run() gives no input


def chain(n):
    g = Graph()
    filters = [MetaCounting(float(i)) for i in range(n)]
    prev = None
    for i, f in enumerate(filters):
        node = g.node(f"n{i}", f)
        if prev is not None:
            g.edge(prev, node)
        prev = node
    return g, filters


ONCE = {name: 1 for name in META_ATTRS}


def test_fit_and_each_forward_read_every_attribute_once_per_filter():
    g, filters = chain(3)
    for f in filters:
        f.reads()
    g.fit([1.0, 2.0])
    assert [f.reads() for f in filters] == [ONCE] * 3
    for _ in range(3):
        assert g.forward([1.0, 2.0]) == [4.0, 5.0]
        assert [f.reads() for f in filters] == [ONCE] * 3
    g.run()
    assert [f.reads() for f in filters] == [ONCE] * 3
    g.compile()
    assert [f.reads() for f in filters] == [ONCE] * 3


def test_reused_plan_gives_the_same_outputs_and_events_as_the_first():
    g, _ = chain(3)
    g.fit([0.0])
    seen = Collector()
    g.on_event(seen)
    outputs = [g.forward([float(i)]) for i in range(3)]
    assert outputs == [[3.0], [4.0], [5.0]]
    events = seen.wait_for(18)
    assert len(events) == 18
    runs = [events[i : i + 6] for i in (0, 6, 12)]
    for run in runs:
        assert [(e["event_type"], e["node_id"], e.get("kind")) for e in run] == [
            ("NodeStarted", "n0", "Trainable"),
            ("NodeCompleted", "n0", None),
            ("NodeStarted", "n1", "Trainable"),
            ("NodeCompleted", "n1", None),
            ("NodeStarted", "n2", "Trainable"),
            ("NodeCompleted", "n2", None),
        ]
        assert len({e["run_id"] for e in run}) == 1
    assert len({run[0]["run_id"] for run in runs}) == 3


def test_changed_metadata_or_graph_is_seen_by_the_next_forward():
    g, filters = chain(2)
    g.fit([0.0])
    seen = Collector()
    g.on_event(seen)
    assert g.forward([0.0]) == [1.0]
    filters[1]._kind = "stateless"
    assert g.forward([0.0]) == [1.0]
    kinds = [e["kind"] for e in seen.wait_for(7) if e["event_type"] == "NodeStarted"]
    assert kinds == ["Trainable", "Trainable", "Trainable", "Stateless"]

    del filters[1]._kind
    assert g.forward([0.0]) == [1.0]
    tail = g.node("n2", MetaCounting(10.0))
    g.edge("n1", tail)
    g.fit([0.0])
    assert g.forward([0.0]) == [11.0]


def plain_filters():
    """A fresh base class and filter class with no metadata of their own."""

    class Base:
        def fit(self, x, y):
            return {}

        def forward(self, x, state):
            return x

    class Plain(Base):
        pass

    class Stateless(Base):
        _kind = "stateless"

    return Base, Plain, Stateless


def set_on_instance(f, Base, Plain, Stateless):
    f._kind = "stateless"


def set_on_class(f, Base, Plain, Stateless):
    Plain._kind = "stateless"


def set_on_base(f, Base, Plain, Stateless):
    Base._kind = "stateless"


def replace_dict(f, Base, Plain, Stateless):
    f.__dict__ = {"_kind": "stateless"}


def swap_class(f, Base, Plain, Stateless):
    f.__class__ = Stateless


def last_kind(seen, n):
    started = [e for e in seen.wait_for(n) if e["event_type"] == "NodeStarted"]
    return started[-1]["kind"]


def test_a_change_of_a_plain_filters_metadata_is_seen_by_the_next_forward():
    # Unchanged plain objects need not be read again; every way of changing
    # what their attributes give must still be seen.
    for change in (set_on_instance, set_on_class, set_on_base, replace_dict, swap_class):
        Base, Plain, Stateless = plain_filters()
        f = Plain()
        g = Graph()
        g.node("n", f)
        g.fit([1.0])
        seen = Collector()
        g.on_event(seen)
        g.forward([1.0])
        g.forward([1.0])
        assert last_kind(seen, 4) == "Trainable", change.__name__
        change(f, Base, Plain, Stateless)
        assert g.forward([1.0]) == [1.0]
        assert last_kind(seen, 6) == "Stateless", change.__name__
        del seen


class Flipping:
    """A kind that changes on every reading."""

    def __init__(self):
        object.__setattr__(self, "_reads", [0])

    @property
    def _kind(self):
        reads = object.__getattribute__(self, "_reads")
        reads[0] += 1
        return "stateless" if reads[0] % 2 else "trainable"

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        return x


def test_metadata_given_by_a_property_is_read_on_every_forward():
    g = Graph()
    g.node("n", Flipping())
    g.fit([1.0])
    seen = Collector()
    g.on_event(seen)
    kinds = []
    for i in range(4):
        g.forward([1.0])
        kinds.append(last_kind(seen, 2 * (i + 1)))
    assert len(set(kinds)) == 2
