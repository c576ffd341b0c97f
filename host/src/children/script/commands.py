# A plan child's commands: the filters it loaded, by node id, and what each
# command of the worker does with them (LOAD, FIT, FORWARD, the composite
# and batched fits, the state and gradient commands, a stream's held states,
# SHUTDOWN). Values come
# and go through values.py; the line protocol that calls these is
# plan_child.py's.
#
# The filters live as long as the child: nothing here ends before it, and
# SHUTDOWN ends what the filters started (process_tree.py) before the child
# ends.
import base64
import io
import pickle
import sys

import cloudpickle

filters = {}

_torch_module = None
_torch_checked = False


def _torch():
    """The torch module, or None when it cannot be imported (asked once)."""
    global _torch_module, _torch_checked
    if not _torch_checked:
        _torch_checked = True
        try:
            import torch
            _torch_module = torch
        except Exception:
            _torch_module = None
    return _torch_module


def _filter(node_id):
    return filters[node_id]["obj"]


def _trainable(node_id):
    return bool(filters[node_id].get("trainable", True))


def _as_input(torch, data):
    if torch is not None and isinstance(data, list):
        return torch.tensor(data, dtype=torch.float32, requires_grad=True)
    return data


def _as_result(out):
    if hasattr(out, "detach"):
        return out.detach().tolist()
    return out


def _saved_state(f, torch):
    if torch is not None:
        buf = io.BytesIO()
        torch.save(f.state_dict(), buf)
        return buf.getvalue()
    return cloudpickle.dumps(f)


# The stream modes a filter may ask for with its `_stream_mode` text, read as
# the local bridge reads them; anything else streams independently.
_STREAM_MODES = ("barrier", "evolving")


def _stream_mode(obj):
    """The stream mode the local node of this filter has: its `_stream_mode`
    when that is a text naming a mode, else "independent". An attribute that
    fails to be read counts as missing, as it does locally."""
    try:
        mode = getattr(obj, "_stream_mode")
    except Exception:
        return "independent"
    if not isinstance(mode, str):
        return "independent"
    # The text itself, as the local bridge reads it (a subclass's own
    # comparison or __str__ is not asked).
    mode = str.__str__(mode)
    return mode if mode in _STREAM_MODES else "independent"


def cmd_load(cmd):
    # A module the client sent by value keeps its file name in its code, and
    # loading its pickle puts the lines that were sent into linecache's cache
    # under that name: a traceback shows them, never a file that happens to
    # stand at that path here.
    modes = {}
    for item in cmd["filters"]:
        obj = cloudpickle.loads(base64.b64decode(item["pickle_b64"]))
        filters[item["id"]] = {"obj": obj, "trainable": item.get("trainable", True)}
        modes[item["id"]] = _stream_mode(obj)
    # The worker's stand-in for each filter streams as the local node does.
    return {"ok": True, "stream_modes": modes}


def cmd_fit(cmd):
    # The values are read before the filter is looked up.
    data = _decode(cmd["data"])
    y = _decode(cmd.get("y"))
    result = _filter(cmd["node_id"]).fit(data, y)
    return {"ok": True, "result": _state_form(result)}


# The states the worker asked this child to hold, by node id: (its number,
# the object, or the pickle of a plain state). A stream's stage sends its
# state once and each chunk's FORWARD names it by number, so a large state (a
# fitted model) is neither carried nor unpickled again with every chunk. One
# a node: a later HOLD_STATE for the node replaces (and lets go of) the one
# before.
held_states = {}


def cmd_hold_state(cmd):
    node_id = cmd["node_id"]
    number = cmd["held"]
    # The one before goes first: the two are never held at once.
    held_states.pop(node_id, None)
    form = cmd.get("state")
    state = _decode_state(form)
    _filter(node_id)  # a node this child has no filter for holds nothing
    if _is_pickled_state(form):
        # A fitted model is unpickled once: every chunk is handed that object.
        held_states[node_id] = (number, state, None)
    else:
        # Plain values (lists, a dict) are handed to each chunk afresh, as
        # the local conversion hands every call its own: what a filter does
        # to them in one chunk is not seen in the next.
        held_states[node_id] = (number, None, pickle.dumps(state, protocol=pickle.HIGHEST_PROTOCOL))
    return {"ok": True}


def _held_state(node_id, number):
    """The state held for the node under that number. Any other (none held,
    or another one since) is an error, never another node's or an older
    state."""
    held = held_states.get(node_id)
    if held is None or held[0] != number:
        raise LookupError("no state %r is held for node %r" % (number, node_id))
    _, state, plain = held
    return state if plain is None else pickle.loads(plain)


def cmd_forward(cmd):
    data = _decode(cmd["data"])
    if "held" in cmd:
        state = _held_state(cmd["node_id"], cmd["held"])
    else:
        state = _decode_state(cmd.get("state"))
    return {"ok": True, "result": _to_form(_filter(cmd["node_id"]).forward(data, state))}


def cmd_composite_fit(cmd):
    data = _decode(cmd["data"])
    y = _decode(cmd.get("y"))
    node_ids = cmd["node_ids"]

    states = {}
    running = data
    for node_id in node_ids:
        f = _filter(node_id)
        states[node_id] = f.fit(running, y) if _trainable(node_id) else None
        running = f.forward(running, states[node_id])

    torch = _torch()
    out = _as_input(torch, data)
    for node_id in node_ids:
        out = _filter(node_id).forward(out, states[node_id])

    # The training step. A failure in it fails the fit like any filter's
    # error: states that were never trained are no fitted states. Without
    # torch the labels stay as they came and only a filter's own loss_fn can
    # give a loss (a missing torch is never an error).
    if y is not None and hasattr(out, "backward") and node_ids:
        last = _filter(node_ids[-1])
        y_t = torch.tensor(y, dtype=torch.float32) if torch is not None and isinstance(y, list) else y
        loss = None
        if hasattr(last, "loss_fn"):
            loss = last.loss_fn(out, y_t)
        elif torch is not None:
            loss = torch.nn.functional.mse_loss(out, y_t)
        if loss is not None:
            loss.backward()
            for node_id in node_ids:
                f = _filter(node_id)
                if hasattr(f, "optimizer"):
                    f.optimizer.step()
                    f.optimizer.zero_grad()

    # A filter with state_dict keeps its weights (trained or fresh) on
    # itself: they go back as what SET_STATE takes. Any other fitted filter
    # (a standardizer, say) is nothing without what its fit returned: that
    # goes back as a fitted state, as from a plain fit, or its next forward
    # elsewhere would get None.
    saved = {}
    fitted = {}
    for node_id in node_ids:
        f = _filter(node_id)
        if hasattr(f, "state_dict"):
            saved[node_id] = base64.b64encode(_saved_state(f, torch)).decode("ascii")
        elif _trainable(node_id):
            fitted[node_id] = _state_form(states[node_id])
    return {"ok": True, "result": _to_form(_as_result(out)), "states": saved, "fitted": fitted}


def cmd_composite_forward(cmd):
    out = _as_input(_torch(), _decode(cmd["data"]))
    states = cmd.get("states") or {}
    for node_id in cmd["node_ids"]:
        out = _filter(node_id).forward(out, _decode_state(states.get(node_id)))
    return {"ok": True, "result": _to_form(_as_result(out))}


def _batch_total(data):
    if isinstance(data, dict):
        for v in data.values():
            if isinstance(v, list):
                return len(v)
        return 0
    if isinstance(data, list):
        return len(data)
    return 0


def _cut(data, start, end):
    if isinstance(data, list):
        return data[start:end]
    if isinstance(data, dict):
        return {k: (v[start:end] if isinstance(v, list) else v) for k, v in data.items()}
    return data


def cmd_batched_fit(cmd):
    data = _decode(cmd["data"])
    y = _decode(cmd.get("y"))
    node_ids = cmd["node_ids"]
    batch_size = cmd.get("batch_size", 32)
    if type(batch_size) is not int or batch_size < 1:
        raise ValueError("batch_size must be at least 1, got %r" % (batch_size,))
    total = _batch_total(data)
    n_batches = -(-total // batch_size) if total > 0 else 1

    states = {}
    running = None
    for b in range(n_batches):
        start = b * batch_size
        end = min(start + batch_size, total)
        running = _cut(data, start, end)
        labels = _cut(y, start, end)
        for node_id in node_ids:
            f = _filter(node_id)
            if _trainable(node_id):
                states[node_id] = f.fit(running, labels)
            running = f.forward(running, states.get(node_id))
        sys.stderr.write("    Batch %d/%d complete\n" % (b + 1, n_batches))
        sys.stderr.flush()
    # A node that is not fitted has no state (None to its forward), as locally.
    return {"ok": True, "result": _to_form(running), "states": {k: _state_form(v) for k, v in states.items()}}


def cmd_get_state(cmd):
    f = _filter(cmd["node_id"])
    if hasattr(f, "state_dict"):
        raw = _saved_state(f, _torch())
    else:
        raw = cloudpickle.dumps(f)
    return {"ok": True, "state_b64": base64.b64encode(raw).decode("ascii")}


def cmd_set_state(cmd):
    node_id = cmd["node_id"]
    raw = base64.b64decode(cmd["state_b64"])
    f = _filter(node_id)
    torch = _torch()
    if torch is not None and hasattr(f, "load_state_dict"):
        f.load_state_dict(torch.load(io.BytesIO(raw), weights_only=True))
    else:
        filters[node_id]["obj"] = cloudpickle.loads(raw)
    return {"ok": True}


def cmd_get_gradients(cmd):
    f = _filter(cmd["node_id"])
    torch = _torch()
    buf = io.BytesIO()
    if torch is not None and hasattr(f, "parameters"):
        grads = {name: p.grad.clone() for name, p in f.named_parameters() if p.grad is not None}
        torch.save(grads, buf)
    return {"ok": True, "gradients_b64": base64.b64encode(buf.getvalue()).decode("ascii")}


def cmd_apply_gradients(cmd):
    raw = base64.b64decode(cmd["gradients_b64"])
    f = _filter(cmd["node_id"])
    torch = _torch()
    if torch is not None and hasattr(f, "named_parameters"):
        grads = torch.load(io.BytesIO(raw), weights_only=True)
        for name, p in f.named_parameters():
            if name in grads:
                p.grad = grads[name]
        if hasattr(f, "optimizer"):
            f.optimizer.step()
    return {"ok": True}


def cmd_shutdown(cmd):
    # What the filters started ends with the plan, whatever group it put
    # itself in (this child is their subreaper: orphans below come here).
    _end_descendants()
    return {"ok": True}
