# The worker's Python child: loads cloudpickled filters and answers one JSON
# command a line from standard input with one JSON reply a line.
#
# Replies travel on a private duplicate of the original standard output:
# descriptor 1 and sys.stdout are pointed at standard error, so whatever a
# filter prints can never be read as a reply. Commands are read from a private
# duplicate of standard input, which becomes /dev/null for the filters.
import base64
import io
import json
import os
import pickle
import sys

import cloudpickle

PICKLE_KEY = "__pickle_b64__"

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


def _pickle_b64(obj):
    # cloudpickle writes an ordinary pickle, but also handles objects of
    # classes that only exist because a filter was loaded by value.
    return base64.b64encode(cloudpickle.dumps(obj, protocol=pickle.DEFAULT_PROTOCOL)).decode("ascii")


def _unpickle_b64(text):
    return pickle.loads(base64.b64decode(text))


def _encode(obj):
    """A result made JSON-safe: other objects travel pickled."""
    if obj is None:
        return None
    if isinstance(obj, (list, int, float, str, bool)):
        return obj
    if isinstance(obj, dict):
        return {k: _encode(v) for k, v in obj.items()}
    return {PICKLE_KEY: _pickle_b64(obj)}


class _Reading:
    """What the reader met in one command: the last object it handed back and
    what that was read from, and the first pickle it could not load."""

    __slots__ = ("last", "failure")

    def __init__(self):
        self.last = None
        self.failure = None


_reading = _Reading()


def _restore(d):
    # Called by the JSON reader for every object of a command, innermost
    # first: an object whose only member is the pickle marker is the object
    # it stands for, wherever it is (a state held by the worker comes back
    # inside JSON data). The command itself is read last; whether it was such
    # an object is only known then (see _decode_command).
    if len(d) == 1 and PICKLE_KEY in d:
        try:
            obj = _unpickle_b64(d[PICKLE_KEY])
        except Exception as e:
            obj = None
            if _reading.failure is None:
                _reading.failure = e
        _reading.last = (obj, d)
        return obj
    _reading.last = None
    return d


class _Unrestorable(Exception):
    """A pickled object inside a command could not be loaded."""


def _decode_command(text):
    global _reading
    _reading = _Reading()
    cmd = _reader.decode(text)
    last = _reading.last
    if last is not None and cmd is last[0]:
        # The command itself had only the marker: it is that object, a
        # command without a name, and nothing inside it is looked at.
        return last[1]
    if _reading.failure is not None:
        raise _Unrestorable(str(_reading.failure)) from _reading.failure
    return cmd


_reader = json.JSONDecoder(object_hook=_restore)


def _decode(v):
    """A value from the worker as the filter sees it."""
    if v is None:
        return None
    if isinstance(v, dict):
        if PICKLE_KEY in v:
            return _unpickle_b64(v[PICKLE_KEY])
        kind = v.get("type")
        if ("type" in v and "data" in v) or kind == "Empty":
            if kind == "Tensor":
                return v["data"].get("values", [])
            if kind == "Json":
                return v["data"]
            if kind == "Empty":
                return {}
            if kind == "Bytes":
                return bytes(v["data"])
        return {k: _decode(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_decode(x) for x in v]
    return v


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


def cmd_load(cmd):
    for item in cmd["filters"]:
        obj = cloudpickle.loads(base64.b64decode(item["pickle_b64"]))
        filters[item["id"]] = {"obj": obj, "trainable": item.get("trainable", True)}
    return {"ok": True}


def cmd_fit(cmd):
    # The values are read before the filter is looked up.
    data = _decode(cmd["data"])
    y = _decode(cmd.get("y"))
    result = _filter(cmd["node_id"]).fit(data, y)
    return {"ok": True, "result": _encode(result)}


def cmd_forward(cmd):
    data = _decode(cmd["data"])
    state = _decode(cmd["state"]) if "state" in cmd else {}
    return {"ok": True, "result": _encode(_filter(cmd["node_id"]).forward(data, state))}


def cmd_composite_fit(cmd):
    data = _decode(cmd["data"])
    y = _decode(cmd.get("y"))
    node_ids = cmd["node_ids"]

    states = {}
    running = data
    for node_id in node_ids:
        f = _filter(node_id)
        states[node_id] = f.fit(running, y) if _trainable(node_id) else {}
        running = f.forward(running, states[node_id])

    torch = _torch()
    out = _as_input(torch, data)
    for node_id in node_ids:
        out = _filter(node_id).forward(out, states[node_id])

    if y is not None and hasattr(out, "backward") and node_ids:
        try:
            last = _filter(node_ids[-1])
            y_t = torch.tensor(y, dtype=torch.float32) if isinstance(y, list) else y
            if hasattr(last, "loss_fn"):
                loss = last.loss_fn(out, y_t)
            else:
                loss = torch.nn.functional.mse_loss(out, y_t)
            loss.backward()
            for node_id in node_ids:
                f = _filter(node_id)
                if hasattr(f, "optimizer"):
                    f.optimizer.step()
                    f.optimizer.zero_grad()
        except Exception:
            pass

    saved = {}
    for node_id in node_ids:
        f = _filter(node_id)
        if hasattr(f, "state_dict"):
            saved[node_id] = base64.b64encode(_saved_state(f, torch)).decode("ascii")
    return {"ok": True, "result": _encode(_as_result(out)), "states": saved}


def cmd_composite_forward(cmd):
    out = _as_input(_torch(), _decode(cmd["data"]))
    states = cmd.get("states") or {}
    for node_id in cmd["node_ids"]:
        state = _decode(states[node_id]) if node_id in states else {}
        out = _filter(node_id).forward(out, state)
    return {"ok": True, "result": _encode(_as_result(out))}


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
            elif node_id not in states:
                states[node_id] = {}
            running = f.forward(running, states[node_id])
        sys.stderr.write("    Batch %d/%d complete\n" % (b + 1, n_batches))
        sys.stderr.flush()
    return {"ok": True, "result": _encode(running), "states": {k: _encode(v) for k, v in states.items()}}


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
    return {"ok": True}


COMMANDS = {
    "LOAD": cmd_load,
    "FIT": cmd_fit,
    "FORWARD": cmd_forward,
    "COMPOSITE_FIT": cmd_composite_fit,
    "COMPOSITE_FORWARD": cmd_composite_forward,
    "BATCHED_FIT": cmd_batched_fit,
    "GET_STATE": cmd_get_state,
    "SET_STATE": cmd_set_state,
    "GET_GRADIENTS": cmd_get_gradients,
    "APPLY_GRADIENTS": cmd_apply_gradients,
    "SHUTDOWN": cmd_shutdown,
}


def _failure(exc):
    import traceback

    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    try:
        message = str(exc)
    except Exception:
        # An exception whose text cannot be made must not end the child.
        message = "<exception str() failed>"
    return {"ok": False, "error": message, "traceback": text}


_BLANK = object()


def _read_command(line):
    """The command of one line; _BLANK for a line of white space only."""
    try:
        text = line.decode("utf-8")
    except ValueError:
        # The message counts positions from the first character past the blanks.
        line.strip().decode("utf-8")
        raise
    try:
        # The reader skips JSON's own blanks: a long line is not copied to strip it.
        return _decode_command(text)
    except ValueError:
        # Other white space (form feed, no-break space, ...) is cut only now;
        # the message counts positions from the first character past it.
        text = text.strip()
        if not text:
            return _BLANK
        return _decode_command(text)


def _answer(line):
    """The reply text for one command line (None for a blank one), and whether to stop."""
    try:
        cmd = _read_command(line)
        if cmd is _BLANK:
            return None, False
    except _Unrestorable as e:
        return json.dumps(_failure(e.__cause__)), False
    except ValueError as e:
        return json.dumps({"ok": False, "error": "invalid JSON: %s" % e}), False
    except Exception as e:
        # Nesting deeper than the reader's recursion limit, for one.
        return json.dumps(_failure(e)), False
    try:
        name = cmd.get("cmd", "")
        # A name that is no text (a list, say) names no branch either.
        branch = COMMANDS.get(name) if isinstance(name, str) else None
        if branch is None:
            return json.dumps({"ok": False, "error": "unknown command: %s" % name}), False
        # Written inside the guard: a result the writer refuses is an error reply.
        return json.dumps(branch(cmd)), branch is cmd_shutdown
    except Exception as e:
        return json.dumps(_failure(e)), False


def main():
    sys.stdout.flush()
    commands = os.fdopen(os.dup(0), "rb")
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)

    for line in commands:
        if line.isspace():
            continue
        text, stop = _answer(line)
        if text is None:
            continue
        try:
            replies.write(text.encode("ascii"))
            replies.write(b"\n")
            replies.flush()
        except OSError:
            return
        if stop:
            return


main()
