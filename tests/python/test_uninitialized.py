"""Objects made without their __init__ (cls.__new__(cls)): every method, getter
and slot raises TypeError instead of touching storage that was never built."""

import inspect

import pytest

from vorn import _vorn

CLASSES = [getattr(_vorn, name) for name in ("Graph", "Study", "Worker") if hasattr(_vorn, name)]
SLOTS = {"__len__": len, "__repr__": repr, "__str__": str}


def members(cls):
    """(name, call) for every method, getter and slot the class itself defines."""
    out = []
    for name, attr in vars(cls).items():
        if name in SLOTS:
            out.append((name, SLOTS[name]))
        elif isinstance(attr, property):
            out.append((name, lambda obj, name=name: getattr(obj, name)))
        elif callable(attr) and not name.startswith("_"):
            required = [p for p in inspect.signature(attr).parameters.values()
                        if p.name != "self" and p.default is p.empty and p.kind == p.POSITIONAL_OR_KEYWORD]
            args = [None] * len(required)
            out.append((name, lambda obj, name=name, args=args: getattr(obj, name)(*args)))
    return out


CASES = [pytest.param(cls, name, call, id=f"{cls.__name__}.{name}") for cls in CLASSES for name, call in members(cls)]


@pytest.mark.parametrize("cls,name,call", CASES)
def test_member_of_uninitialized_object_raises_type_error(cls, name, call):
    obj = cls.__new__(cls)
    with pytest.raises(TypeError, match=r"not initialized: its __init__ was never called"):
        call(obj)


def test_every_class_has_its_members_checked():
    names = {(cls.__name__, name) for cls in CLASSES for name, _ in members(cls)}
    assert {("Graph", "to_mermaid"), ("Graph", "node"), ("Graph", "__len__"), ("Graph", "__repr__"),
            ("Study", "run"), ("Study", "best_trial"), ("Study", "n_trials"), ("Study", "progress")} <= names


def test_subclass_instance_without_init_is_refused_too():
    class Sub(_vorn.Graph):
        pass

    obj = Sub.__new__(Sub)
    with pytest.raises(TypeError, match="not initialized"):
        obj.to_text()


def test_initialized_objects_are_unaffected():
    g = _vorn.Graph()
    assert len(g) == 0 and g.to_mermaid().startswith("graph")
    study = _vorn.Study("s", [], "grid", 1, [])
    assert study.n_trials == 0
