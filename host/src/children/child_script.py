# The worker's Python child: loads cloudpickled filters and answers each
# command from standard input with one reply. A command is a line of one JSON
# object; one that carries values begins {"attached":N, and N bytes (its
# tensors' floats) follow the line's end. A reply is framed the same way.
#
# Replies travel on a private duplicate of the original standard output:
# descriptor 1 and sys.stdout are pointed at standard error, so whatever a
# filter prints can never be read as a reply. Commands are read from a private
# duplicate of standard input, which becomes /dev/null for the filters.
import array
import base64
import importlib
import io
import itertools
import json
import math
import numbers
import os
import pickle
import re
import struct
import sys

import cloudpickle

PICKLE_KEY = "__pickle_b64__"

# The text the local conversion refuses a value with; a result refused here
# carries it so that a worker's refusal reads as the local one.
REFUSAL = "Cannot convert Python object to Value. Expected list, 2D list, dict, or JSON string."

_NAN = float("nan")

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


# ---- values from the worker: what the local bridge hands a filter ----------


def _floats(values):
    # A value that is not finite travels as null in the JSON value form (its
    # writer knows no other form for it) and is NaN here; sum() stops at the
    # first null.
    try:
        sum(values)
        return values
    except TypeError:
        return [_NAN if v is None else v for v in values]


# Tensors travel between the worker and this child as the bytes of their
# 64-bit floats, little-endian ("F64" forms): every value exact (NaN, the
# infinities and -0.0 too), and far cheaper to read and write than a list of
# decimal texts. The JSON value form ("Tensor") is read as well.
_BIG_ENDIAN = sys.byteorder == "big"

# The worker sends those bytes after the command's line: the line begins
# {"attached":N, and N bytes follow its end, which the command's F64 forms
# name by offset ("at"). Such a command is answered in kind. A command
# without bytes after its line (one a test writes by hand, say) may give its
# F64 forms in Base64 ("b64") and is answered so. Bytes after the line spare
# both sides the Base64 text of megabytes of floats.
_ATTACHED = b'{"attached":'
_attached_in = b""     # the bytes after the line being answered
_attached_out = None   # while answering in kind: the reply's bytes, in order
_attached_size = 0     # and their count


def _attached_count(line):
    """N of a line that begins {"attached":N, (None for any other line)."""
    if not line.startswith(_ATTACHED):
        return None
    start = end = len(_ATTACHED)
    while end < len(line) and 48 <= line[end] <= 57 and end - start <= 20:
        end += 1
    if end == start or line[end:end + 1] not in (b",", b"}"):
        return None
    return int(line[start:end])


def _f64_values(data, shape):
    values = array.array("d")
    if "at" in data:
        at = data["at"]
        size = 8 * math.prod(shape)
        if type(at) is not int or at < 0 or size < 0 or at + size > len(_attached_in):
            raise ValueError("tensor of shape %r at %r lies past the %d bytes after the command"
                             % (shape, at, len(_attached_in)))
        values.frombytes(_attached_in[at:at + size])
    else:
        values.frombytes(base64.b64decode(data["b64"]))
    if _BIG_ENDIAN:
        values.byteswap()
    return values.tolist()


def _shaped(values, shape):
    """A tensor's values as the filter sees them: a two-dimensional tensor as
    a list of row lists, any other as the flat list."""
    if len(shape) == 2:
        rows, cols = shape
        if rows * cols != len(values):
            raise ValueError("tensor of shape [%d, %d] holds %d values" % (rows, cols, len(values)))
        return [values[i * cols:(i + 1) * cols] for i in range(rows)]
    return values


def _decode(v):
    """A value form from the worker as the filter sees it: a two-dimensional
    tensor as a list of row lists, any other tensor as a flat list of floats,
    JSON as the document, bytes as bytes, the empty value as None."""
    if v is None:
        return None
    kind = v.get("type")
    if kind == "F64":
        data = v["data"]
        shape = data.get("shape", [])
        return _shaped(_f64_values(data, shape), shape)
    if kind == "Tensor":
        data = v["data"]
        return _shaped(_floats(data.get("values", [])), data.get("shape", []))
    if kind == "Json":
        return v["data"]
    if kind == "Bytes":
        return bytes(v["data"])
    if kind == "Empty":
        return None
    raise ValueError("unknown value type: %r" % (kind,))


def _decode_state(v):
    """A node's state: a state the worker holds pickled is the object again.
    Only here: data and labels are handed over as they are."""
    if v is not None and v.get("type") == "Json":
        doc = v.get("data")
        if isinstance(doc, dict) and len(doc) == 1 and isinstance(doc.get(PICKLE_KEY), str):
            return _unpickle_b64(doc[PICKLE_KEY])
    return _decode(v)


# ---- results for the worker: the local conversion's rules ------------------


class Refused(RuntimeError):
    """A result the local conversion refuses; its text is the local one."""


def _refused(text=REFUSAL):
    return Refused("RuntimeError: " + text)


_sequence_check = None


def _is_sequence(obj):
    """Whether the interpreter's sequence protocol takes the object (strings
    and dicts never), as the local conversion asks."""
    global _sequence_check
    t = type(obj)
    if t is list or t is tuple or t is bytes or t is bytearray or t is range:
        return True
    if isinstance(obj, (str, dict)):
        return False
    if _sequence_check is None:
        try:
            import ctypes

            check = ctypes.pythonapi.PySequence_Check
            check.argtypes = [ctypes.py_object]
            check.restype = ctypes.c_int
            _sequence_check = lambda o: check(o) == 1
        except Exception:
            _sequence_check = lambda o: hasattr(type(o), "__getitem__")
    return _sequence_check(obj)


def _items(seq):
    if type(seq) is list or type(seq) is tuple:
        return seq
    try:
        return list(seq)
    except Exception:
        return None


def _complex_refused(dtype):
    return Refused("TypeError: complex numbers have no Value form (dtype %s): take .real, .imag or abs() first"
                   % dtype)


def _complex_name(x):
    """The name of a complex number's type ("complex", or numpy's dtype name
    "complex128"), or None, as the local conversion names it."""
    if isinstance(x, (float, int)):
        return None
    if type(x) is complex:
        return "complex"
    np = sys.modules.get("numpy")
    if np is not None and isinstance(x, (np.complexfloating, np.ndarray)):
        dtype = getattr(x, "dtype", None)
        if getattr(dtype, "kind", None) == "c":
            return str(dtype)
    if isinstance(x, complex):
        return type(x).__name__
    return None


# The item types that struct (float()) takes silently although they are
# complex: numpy's complex scalars keep their real part (with only a
# warning), a one-item complex array its item.
_complex_like = None


def _complex_among(rows):
    """The refusal of the first complex number among the rows' items, all
    of which struct took as numbers, or None. Checked once over all the rows:
    a sum of real numbers is real, and any complex makes it complex, at a
    fraction of the cost of a look at every item's type."""
    global _complex_like
    np = sys.modules.get("numpy")
    if np is None:
        return None  # no complex number gets past struct without numpy
    try:
        total = sum(itertools.chain.from_iterable(rows))
        if isinstance(total, (float, int)) and not isinstance(total, complex):
            return None
    except Exception:
        pass
    if _complex_like is None:
        _complex_like = frozenset((np.complex64, np.complex128, np.clongdouble, np.ndarray))
    if _complex_like.isdisjoint(map(type, itertools.chain.from_iterable(rows))):
        return None
    for x in itertools.chain.from_iterable(rows):
        name = _complex_name(x)
        if name is not None:
            return _complex_refused(name)
    return None


def _numbers(items):
    """The items' bytes as little-endian 64-bit floats when every one is a
    number (what float() of the C API takes: floats, ints, bools, __float__,
    __index__), else None. struct converts each item exactly as array("d")
    does (PyFloat_AsDouble), in half the time. Where struct stops, a complex
    number met before any item that is no number is refused, as locally;
    what struct took must still pass _complex_among."""
    try:
        return struct.pack("<%dd" % len(items), *items)
    except Exception:
        pass
    for x in items:
        name = _complex_name(x)
        if name is not None:
            raise _complex_refused(name)
        try:
            struct.pack("<d", x)
        except Exception:
            return None
    return None


def _tensor_bytes(raw, shape):
    """The tensor form of its floats' bytes (little-endian): an offset into
    the bytes after the reply's line when answering in kind, else Base64."""
    global _attached_size
    if _attached_out is not None:
        at = _attached_size
        _attached_out.append(raw)
        _attached_size += memoryview(raw).nbytes
        return {"type": "F64", "shape": shape, "at": at}
    return {"type": "F64", "shape": shape, "b64": base64.b64encode(raw).decode("ascii")}


def _numpy_tensor(obj):
    """A one- or two-dimensional numpy array of numbers or booleans, or None."""
    t = type(obj)
    if t.__name__ != "ndarray" or t.__module__ != "numpy":
        return None
    if obj.ndim not in (1, 2) or obj.dtype.kind not in "biuf":
        return None
    if obj.shape[0] == 0:
        return _tensor_bytes(b"", [0, 0])
    # Row by row (C order), whatever the array's own layout.
    return _tensor_bytes(obj.astype("<f8").tobytes(), list(obj.shape))


def _sequence_tensor(obj):
    items = _items(obj)
    if items is None:
        raise _refused()
    if not items:
        return _tensor_bytes(b"", [0, 0])
    # Rows: every item a sequence of numbers, all of one length. Locally a
    # complex number is refused when its row is read: in the rows read so
    # far, whichever way the loop ends.
    rows = []
    read = []
    cols = None
    ragged = False
    for item in items:
        if not _is_sequence(item):
            break
        row = _items(item)
        try:
            values = None if row is None else _numbers(row)
        except Refused as e:
            raise _complex_among(read) or e
        if values is None:
            break
        if cols is None:
            cols = len(row)
        elif len(row) != cols:
            ragged = True
        rows.append(values)
        read.append(row)
    else:
        refused = _complex_among(read)
        if refused is not None:
            raise refused
        if ragged:
            raise _refused()
        return _tensor_bytes(b"".join(rows), [len(rows), cols])
    refused = _complex_among(read)
    if refused is not None:
        raise refused
    values = _numbers(items)
    if values is None:
        raise _refused()
    refused = _complex_among((items,))
    if refused is not None:
        raise refused
    return _tensor_bytes(values, [len(items)])


def _to_form(obj):
    """The value form of a result, by the local conversion's rules, or Refused."""
    form = _numpy_tensor(obj)
    if form is not None:
        return form
    if _is_sequence(obj):
        return _sequence_tensor(obj)
    if isinstance(obj, dict):
        try:
            text = json.dumps(obj)
        except Exception as e:
            raise Refused("%s: %s" % (type(e).__qualname__, e)) from e
        # json.dumps writes non-finite floats as words no JSON reader takes.
        if "NaN" in text or "Infinity" in text:
            where = _first_non_finite(obj, "")
            if where is not None:
                raise _refused("NaN and Infinity have no JSON form: the value at %s is %s" % where)
        # The worker reads the text with the reader the local conversion uses.
        return {"type": "Json", "text": text}
    if isinstance(obj, str):
        try:
            obj.encode("utf-8")
        except UnicodeEncodeError:
            raise _refused()
        # Refused by the worker unless it is one JSON document.
        return {"type": "Str", "text": obj}
    raise _refused()


def _first_non_finite(obj, path):
    """(subscripts, word) of the first value json.dumps wrote as NaN,
    Infinity or -Infinity, reading what it reads, or None."""
    if isinstance(obj, float):
        if obj != obj:
            return path, "NaN"
        if obj in (math.inf, -math.inf):
            return path, "Infinity" if obj > 0 else "-Infinity"
        return None
    if isinstance(obj, dict):
        for k, v in obj.items():
            found = _first_non_finite(v, "%s[%r]" % (path, k))
            if found is not None:
                return found
    elif isinstance(obj, (list, tuple)):
        for i, v in enumerate(obj):
            found = _first_non_finite(v, "%s[%d]" % (path, i))
            if found is not None:
                return found
    return None


def _is_plain(obj):
    """Whether the object is of a kind the local conversion takes or refuses
    for what it holds (None, numbers, texts, sets, the built-in sequences,
    dicts, numpy arrays): such a refusal stands for a state too."""
    if obj is None or isinstance(obj, _PLAIN_KINDS):
        return True
    t = type(obj)
    return t.__name__ == "ndarray" and t.__module__ == "numpy"


_PLAIN_KINDS = (str, bytes, bytearray, list, tuple, range, set, frozenset, dict, numbers.Number)


def _state_form(obj):
    """A fitted state: as a result, but another Python object (a fitted model,
    a dict holding one) stays on the worker pickled."""
    try:
        return _to_form(obj)
    except Refused:
        if _is_plain(obj) and not (isinstance(obj, dict) and _json_refuses_type(obj)):
            raise
    return {"type": "Pickle", "b64": _pickle_b64(obj)}


def _json_refuses_type(d):
    try:
        json.dumps(d)
    except TypeError:
        return True
    except Exception:
        return False
    return False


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


def cmd_forward(cmd):
    data = _decode(cmd["data"])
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


# ---- the processes below a child ----------------------------------------
#
# Every process of the worker's that runs Python (fork server, template, plan
# child) is a child subreaper: a process that loses its parent below it is
# adopted by it, never by the system's init. Whoever ends a level ends what
# is below it first, so nothing a filter starts outlives its plan, whatever
# process group it put itself in. A process that starts a session of its own
# (setsid) is left alone, and so is what runs below it: a filter may start a
# service on purpose.

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36

# A pidfd of this process's parent, watched whenever it waits: by a template
# (its parent the fork server) from its poll loop, by a plan child (its
# parent the fork server, template or worker) while it waits for input.
_parent_fd = None


def _children_of(pid):
    """The children of `pid` (of every thread of it): a snapshot."""
    kids = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return kids
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid), "rb") as f:
                kids.extend(int(x) for x in f.read().split())
        except (OSError, ValueError):
            pass
    return kids


def _state_and_session(pid):
    """The one-letter state and the session id of `pid`; None when gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read()
        fields = data[data.rindex(b")") + 2:].split()
        return fields[0].decode("ascii", "replace"), int(fields[3])
    except (OSError, ValueError, IndexError):
        return None


def _wait_stopped(pid, limit=0.2):
    """Until `pid` is stopped or ended (a stop is not instant), at most `limit` s."""
    import time

    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        seen = _state_and_session(pid)
        if seen is None or seen[0] in "TtZXx":
            return
        time.sleep(0.001)


def _end_tree(pid, sid):
    """Ends `pid` and every process below it in session `sid`: each is
    stopped before its children are listed, so none can start another
    unseen, and every signal goes through a pidfd, so no pid a process
    freed meanwhile is ever hit. A stopped process's children cannot be
    reaped, so their pids are theirs while they are listed."""
    import signal

    held = []
    todo = [pid]
    while todo:
        at = todo.pop()
        try:
            fd = os.pidfd_open(at)
        except OSError:
            continue
        seen = _state_and_session(at)
        if seen is None or seen[1] != sid or seen[0] in "ZXx":
            os.close(fd)
            continue
        held.append(fd)
        try:
            signal.pidfd_send_signal(fd, signal.SIGSTOP)
        except OSError:
            continue
        _wait_stopped(at)
        todo.extend(_children_of(at))
    for fd in held:
        try:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        except OSError:
            pass
        os.close(fd)


def _reap(pid, block):
    try:
        os.waitpid(pid, 0 if block else os.WNOHANG)
    except ChildProcessError:
        pass


def _end_descendants(keep=()):
    """Ends every process below this one in its session but `keep` (the
    children a fork server serves, ended their own way) and what is below
    them; reaps each, and the zombies of processes that ended before.
    Pass after pass: the children of an ended process come here as orphans,
    until a pass finds none. Runs only where no filter is waiting for a
    child of its own: at a plan's end, or as the process ends."""
    me = os.getpid()
    sid = os.getsid(0)
    for _ in range(64):
        ended = []
        for kid in _children_of(me):
            if kid in keep:
                continue
            seen = _state_and_session(kid)
            if seen is None:
                continue
            if seen[0] in "ZXx":
                _reap(kid, False)
            elif seen[1] == sid:
                _end_tree(kid, sid)
                ended.append(kid)
        if not ended:
            return
        for kid in ended:
            _reap(kid, True)


def _become_subreaper(libc):
    try:
        libc.prctl(_PR_SET_CHILD_SUBREAPER, 1)
    except Exception:
        pass


def _on_lost_parent(signum, frame):
    """A plan child whose parent (its fork server or template, or the worker
    for a child started directly) ended: what the filters started ends
    first, then the child."""
    _end_descendants()
    os._exit(1)


def tie_plan_child(parent):
    """tie_plan_child for a child the worker started itself."""
    import ctypes

    _tie_plan_child(ctypes.CDLL(None, use_errno=True), parent)


def _tie_plan_child(libc, parent):
    """Ties a plan child to `parent`: asks for SIGTERM when it ends, handled
    by ending everything below first (a SIGKILL would leave the filters'
    own processes running), and makes this process their subreaper. A
    parent that ended before the request leaves the child re-parented, and
    it ends at once."""
    import signal

    global _parent_fd
    _become_subreaper(libc)
    signal.signal(signal.SIGTERM, _on_lost_parent)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    _parent_fd = _open_parent_fd(parent)
    if os.getppid() != parent:
        _end_descendants()
        os._exit(1)


def _open_parent_fd(parent):
    """A pidfd of `parent`, or None where there are none. Opened before the
    caller checks that `parent` is still its parent: a pid freed meanwhile
    and given to a newcomer is then never watched in its place."""
    try:
        return os.pidfd_open(parent)
    except OSError:
        return None


# ---- the modules a plan used: what its key's template imports ---------------
#
# At the end of a key's first plan, the worker asks its child (MODULES, with
# the plan's requirements) which modules it imported since it started, and
# has a template process import them, once the key is seen again; later
# plans of the key are forked from the template with the imports done. This
# sees what the filters imported at load time and inside fit and forward
# alike. Only modules of the standard library, or of a distribution among
# the requirements or what they depend on, are named: never one that
# travelled by value, never the filters' own main program.

# A module name: identifiers joined by dots.
_MODULE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*\Z")

# The modules this process had before its first command.
_base_modules = frozenset()


def _distribution_name(requirement):
    """The normalised distribution name of a requirement ("scikit-learn==1.5" -> "scikit-learn")."""
    name = re.split(r"[\s=<>!~;\[@(]", requirement.strip(), maxsplit=1)[0]
    return re.sub(r"[-_.]+", "-", name).lower()


def _top_level_names(dist):
    """The top-level module names a distribution installs."""
    names = set()
    try:
        text = dist.read_text("top_level.txt")
    except Exception:
        text = None
    if text:
        names.update(line.strip() for line in text.splitlines() if line.strip())
    for path in dist.files or ():
        parts = path.parts
        if not parts or parts[0].endswith((".dist-info", ".egg-info", ".data")) or parts[0] in ("..", "__pycache__"):
            continue
        top = parts[0]
        if len(parts) == 1:
            top = top.split(".", 1)[0]
        if top.isidentifier():
            names.add(top)
    return names


def _find_distribution(metadata, name):
    """The installed distribution of a normalised name: found by its
    directory's name, else (a directory named otherwise) by its metadata."""
    try:
        return metadata.distribution(name)
    except Exception:
        pass
    for dist in metadata.distributions():
        try:
            if _distribution_name(dist.metadata["Name"] or "") == name:
                return dist
        except Exception:
            continue
    return None


def _provided_tops(requirements):
    """The top-level module names the required distributions, and those they
    depend on, install: asked of these distributions' own records only."""
    try:
        import importlib.metadata as metadata
    except Exception:
        return set()
    tops = set()
    todo = [_distribution_name(r) for r in requirements if isinstance(r, str)]
    done = set()
    while todo and len(done) < 200:
        name = todo.pop()
        if not name or name in done:
            continue
        done.add(name)
        dist = _find_distribution(metadata, name)
        if dist is None:
            continue
        tops |= _top_level_names(dist)
        for req in dist.requires or ():
            # A dependency of an extra that was not asked for is not there.
            if "extra" in req.partition(";")[2]:
                continue
            todo.append(_distribution_name(req))
    return tops


def cmd_modules(cmd):
    """The modules imported since this process started, in the order their
    imports began, that the standard library or the command's requirements
    provide. Quick when nothing was imported (a template's child, as a
    rule): the distributions' records are read only for what was."""
    # Taken before the records are read, which imports modules of this
    # script's own.
    imported = [
        name for name, module in list(sys.modules.items())
        if name not in _base_modules and module is not None and _MODULE_NAME.match(name)
        and name.partition(".")[0] not in ("__main__", "__mp_main__")
    ]
    if not imported:
        return {"ok": True, "modules": []}
    tops = _provided_tops(cmd.get("requirements") or [])
    found = [name for name in imported if name.partition(".")[0] in sys.stdlib_module_names
             or name.partition(".")[0] in tops]
    return {"ok": True, "modules": found}


def cmd_noop(cmd):
    # Asked of a forked child before its first work: it answers when it runs.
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
    "MODULES": cmd_modules,
    "NOOP": cmd_noop,
}


# This script's own globals: a frame that runs with them is one of the
# script's, never one of a filter's (a filter loaded by value has globals of
# its own, whatever file name its code carries).
_SCRIPT_GLOBALS = globals()


def _type_name(exc):
    """The exception's type as the local bridge names it: its __qualname__."""
    name = getattr(type(exc), "__qualname__", None)
    return name if isinstance(name, str) else type(exc).__name__


def _message(exc):
    try:
        return str(exc)
    except Exception:
        # An exception whose text cannot be made must not end the child.
        return "<exception str() failed>"


def _user_traceback(exc, seen):
    """The formatted traceback of the exception and the ones it was raised
    from or while handling, without this script's frames: only the frames of
    the filter and what it called."""
    import traceback

    seen.add(id(exc))
    lines = []
    cause, context = exc.__cause__, exc.__context__
    if cause is not None and id(cause) not in seen:
        lines += _user_traceback(cause, seen)
        lines.append("\nThe above exception was the direct cause of the following exception:\n\n")
    elif context is not None and not exc.__suppress_context__ and id(context) not in seen:
        lines += _user_traceback(context, seen)
        lines.append("\nDuring handling of the above exception, another exception occurred:\n\n")
    frames = [(frame, line) for frame, line in traceback.walk_tb(exc.__traceback__)
              if frame.f_globals is not _SCRIPT_GLOBALS]
    if frames:
        lines.append("Traceback (most recent call last):\n")
        lines += traceback.StackSummary.extract(frames).format()
    try:
        lines += traceback.format_exception_only(type(exc), exc)
    except Exception:
        lines.append("%s: %s\n" % (_type_name(exc), _message(exc)))
    return lines


def _failure(exc):
    """The error reply for an exception: its text as the local bridge writes
    it ("ValueError: boom", the type named even when the message is empty),
    and the traceback of the user's own frames."""
    if isinstance(exc, Refused):
        # Its text is the local conversion's whole refusal already, and it
        # was raised by this script over a returned value: no frame of the
        # user's to show, as the worker's own refusals show none.
        return {"ok": False, "error": _message(exc), "traceback": ""}
    message = "%s: %s" % (_type_name(exc), _message(exc))
    try:
        text = "".join(_user_traceback(exc, set()))
    except Exception as e:
        text = "<traceback could not be formatted: %s>\n" % _message(e)
    return {"ok": False, "error": message, "traceback": text}


_BLANK = object()


# The line codec: orjson when this interpreter has it (several times faster on
# the long number lists of large values), the standard library otherwise. The
# standard library stays the reference: a line orjson refuses (non-finite
# floats, integers past 64 bits, lone surrogates, keys that are no text, text
# that is no JSON) is read or written by it instead, so the values and the
# error texts are the standard library's. Replies hold no floats at all
# (tensors travel as bytes, a dict as its text).
try:
    import orjson as _orjson
except Exception:
    _orjson = None


def _read_command(line):
    """The command of one line; _BLANK for a line of white space only."""
    if _orjson is not None:
        try:
            return _orjson.loads(line)
        except Exception:
            pass
    try:
        text = line.decode("utf-8")
    except ValueError:
        # The message counts positions from the first character past the blanks.
        line.strip().decode("utf-8")
        raise
    try:
        # The reader skips JSON's own blanks: a long line is not copied to strip it.
        return json.loads(text)
    except ValueError:
        # Other white space (form feed, no-break space, ...) is cut only now;
        # the message counts positions from the first character past it.
        text = text.strip()
        if not text:
            return _BLANK
        return json.loads(text)


def _line(reply):
    if _orjson is not None:
        try:
            return _orjson.dumps(reply, option=_orjson.OPT_APPEND_NEWLINE)
        except Exception:
            pass
    return json.dumps(reply).encode("ascii") + b"\n"


def _written(reply):
    """The reply's line with its end, and the bytes after it when answering
    in kind: one write, so the worker is woken once for a whole reply."""
    line = _line(reply)
    if _attached_out is None:
        return line
    # A reply is an object: its text goes on past the "{" it begins with.
    return b"".join([b'{"attached":%d,' % _attached_size, line[1:], *_attached_out])


def _no_attached_out():
    """A reply that failed after its values were made goes without them."""
    global _attached_size
    if _attached_out is not None:
        _attached_out.clear()
        _attached_size = 0


def _answer(line, commands=None):
    """The reply for one command line (None for a blank one), and whether to
    stop. `commands` gives the bytes after a line that has some."""
    global _attached_in, _attached_out, _attached_size
    _attached_in, _attached_out, _attached_size = b"", None, 0
    count = _attached_count(line)
    if count is not None:
        # Taken before anything else, so the next line is found whatever
        # becomes of this one.
        _attached_in = memoryview(commands.take(count)) if commands is not None else b""
        _attached_out = []
    reply, stop = _answer_command(line)
    if reply is not None and not reply.get("ok", False):
        _no_attached_out()
    return reply, stop


def _answer_command(line):
    try:
        cmd = _read_command(line)
        if cmd is _BLANK:
            return None, False
    except ValueError as e:
        return {"ok": False, "error": "invalid JSON: %s" % e}, False
    except Exception as e:
        # Nesting deeper than the reader's recursion limit, for one.
        return _failure(e), False
    try:
        name = cmd.get("cmd", "")
        # A name that is no text (a list, say) names no branch either.
        branch = COMMANDS.get(name) if isinstance(name, str) else None
        if branch is None:
            return {"ok": False, "error": "unknown command: %s" % name}, False
        return branch(cmd), branch is cmd_shutdown
    except (Exception, SystemExit, KeyboardInterrupt) as e:
        # A filter's sys.exit() or KeyboardInterrupt is its error, as locally
        # (where it reaches the caller): it never ends the child as a crash.
        return _failure(e), False


# Commands of many megabytes (a large tensor) are read in few calls.
_READ_BUFFER = 1 << 20


class _Commands:
    """The lines read from `fd`, each with its end; a last one without an end
    when the input stops without one; and, when asked, the bytes after a
    line. The buffered reader's readline looks for the end a byte at a time;
    a search of the buffer finds it at memory speed, which shows on lines of
    megabytes."""

    def __init__(self, fd):
        self._fd = fd
        self._buf = bytearray()
        self._searched = 0  # no end before this offset
        self._ended = False
        self._poller = None
        if _parent_fd is not None:
            import select

            self._poller = select.poll()
            self._poller.register(fd, select.POLLIN)
            self._poller.register(_parent_fd, select.POLLIN)

    def _await_input(self):
        """Waits until there is input, ending the child if its parent ends
        first. The parent-death SIGTERM alone does not do for a child that
        waits: a signal that lands between the interpreter's last look at
        its signals and the read's start is handled only once the read
        returns, which for an idle child is never. A pidfd has no such gap,
        and it also ends a child whose filters ignore SIGTERM."""
        if self._poller is None:
            return
        while True:
            ready = {fd for fd, _ in self._poller.poll()}
            if _parent_fd in ready:
                _on_lost_parent(None, None)
            if self._fd in ready:
                return

    def _read(self):
        if not self._ended:
            self._await_input()
            chunk = os.read(self._fd, _READ_BUFFER)
            if chunk:
                self._buf += chunk
                return True
            self._ended = True
        return False

    def __iter__(self):
        return self

    def __next__(self):
        buf = self._buf
        while True:
            end = buf.find(b"\n", self._searched)
            if end >= 0:
                line = buf[:end + 1]
                del buf[:end + 1]
                self._searched = 0
                return line
            self._searched = len(buf)
            if not self._read():
                if buf:
                    line = bytes(buf)
                    buf.clear()
                    self._searched = 0
                    return line
                raise StopIteration

    def take(self, count):
        """The next `count` bytes; fewer when the input ends first."""
        while len(self._buf) < count and self._read():
            pass
        data = self._buf[:count]
        del self._buf[:count]
        self._searched = 0
        return data


def main():
    sys.stdout.flush()
    commands = _Commands(os.dup(0))
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)

    global _base_modules
    _base_modules = frozenset(sys.modules)

    for line in commands:
        if line.isspace():
            continue
        reply, stop = _answer(line, commands)
        if reply is None:
            continue
        try:
            text = _written(reply)
        except Exception as e:
            # A reply the writer refuses is an error reply, not a broken line.
            _no_attached_out()
            text = _written(_failure(e))
        try:
            replies.write(text)
            replies.flush()
        except OSError:
            return
        if stop:
            return


def _answer_fork(server, text, fd=None):
    """Sends one answer; False when the worker has gone."""
    import socket

    try:
        if fd is None:
            server.send(text)
        else:
            socket.send_fds(server, [text], [fd])
        return True
    except OSError:
        return False


# A fork request's largest size: a letter and, for a template, its modules.
_FORK_REQUEST_BYTES = 1 << 16

# The children of this serving process: pidfd -> (pid, status pipe, is a template).
_forked = {}

# How often a serving process looks for orphans it adopted (what a plan
# child that was killed had started), besides right after each reap.
_ORPHAN_SCAN_MS = 1000


def _known_pids():
    return {pid for pid, _, _ in _forked.values()}


def _end_forked():
    """Ends every child this process forked and everything below each (a
    template's own children and theirs too), stopped before it is listed,
    then whatever it adopted."""
    sid = os.getsid(0)
    for pid, _, _ in list(_forked.values()):
        _end_tree(pid, sid)
    _end_descendants()


def _on_parent_end(signum, frame):
    _end_forked()
    os._exit(0)


def _tie_to_parent(libc, parent):
    """Asks for SIGTERM when the parent ends (the worker, or the fork server
    of a template), handled by ending every child first: a parent-death
    SIGKILL would leave the children's own processes running. The loop of a
    serving process also watches its parent (the socket's close, a pidfd),
    which needs no signal handler to run."""
    import signal

    signal.signal(signal.SIGTERM, _on_parent_end)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        _end_forked()
        os._exit(1)


def serve_forks(fd):
    """Serves the worker's requests for children on the socket `fd` until the
    worker lets go of it. Returns True in a new plan child (which then runs
    main()), False in the server at its end.

    It answers "R" once it is ready to fork. A request is "F" with three
    descriptors, the child's command pipe, reply pipe and status pipe: a
    fork of this interpreter, no filter loaded; or "T" and module names
    separated by blanks, with two descriptors, a socket and a status pipe: a
    template, a fork that imports those modules and then serves the same
    requests on that socket (see _become_template). The answer is "P<pid>"
    with the child's pidfd, or "E<text>" when the fork was refused. The
    server reaps its children and writes each one's wait status on its
    status pipe, so the worker knows how a child ended without being its
    parent; a plan child's process group is killed before it is reaped.

    It leads a process group of its own (the worker starts it so): a signal
    to the worker's group, a closed terminal's SIGHUP say, does not end it
    before it has ended its children. It imports nothing for the plans
    itself: a plan whose libraries have no template yet imports them in its
    own child."""
    import ctypes
    import signal
    import socket

    # A Ctrl-C in the worker's terminal reaches the whole process group: the
    # worker decides what ends, and a child gets its own handler back.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    libc = ctypes.CDLL(None, use_errno=True)
    _become_subreaper(libc)
    _tie_to_parent(libc, os.getppid())
    server = socket.socket(fileno=fd)
    if not _answer_fork(server, b"R"):
        return False
    return _serve(server, libc, None)


def _serve(server, libc, baseline):
    """The request loop of a fork server (`baseline` None) or of a template
    (`baseline` the descriptors it held before its imports)."""
    import select
    import socket

    me = os.getpid()
    poller = select.poll()
    poller.register(server.fileno(), select.POLLIN)
    if _parent_fd is not None:
        poller.register(_parent_fd, select.POLLIN)
    while True:
        events = poller.poll(_ORPHAN_SCAN_MS)
        if not events:
            _end_descendants(_known_pids())
        for ready, _ in events:
            if ready == _parent_fd:
                # Its fork server ended: so do its children, then it.
                _end_forked()
                os._exit(0)
            if ready != server.fileno():
                _reap_forked(poller, ready)
                # What a killed plan child started was adopted here.
                _end_descendants(_known_pids())
                continue
            try:
                message, fds, _, _ = socket.recv_fds(server, _FORK_REQUEST_BYTES, 3)
            except OSError:
                message, fds = b"", []
            if not message:
                for x in fds:
                    os.close(x)
                _end_forked()
                return False
            template = message[:1] == b"T"
            refusal = _fork_refusal(fds, 2 if template else 3, baseline)
            if refusal is not None:
                if not _refuse_fork(server, fds, refusal):
                    _end_forked()
                    return False
                continue
            _flush_all(libc)
            try:
                pid = os.fork()
            except OSError as e:
                if not _refuse_fork(server, fds, ("E" + str(e)).encode("utf-8", "replace")):
                    _end_forked()
                    return False
                continue
            if pid == 0:
                if template:
                    names = message[1:].decode("utf-8", "replace").split()
                    child_server, child_baseline = _become_template(server, fds, names, me, libc)
                    return _serve(child_server, libc, child_baseline)
                _become_forked_child(server, fds, me, libc)
                return True
            if not _hand_over_forked(server, poller, fds, pid, template):
                _end_forked()
                return False


def _flush_all(libc):
    """Nothing buffered before a fork is written twice, or on a child's reply pipe."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    libc.fflush(None)


def _reap_forked(poller, pidfd):
    """Reaps the forked child whose pidfd is ready, after killing what is
    left of its process group, and writes its wait status on its status pipe."""
    import signal
    import struct

    pid, status, template = _forked.pop(pidfd)
    poller.unregister(pidfd)
    if not template:
        # Its pid is not free before the reap, so the group is still its own.
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    _, raw = os.waitpid(pid, 0)
    try:
        os.write(status, struct.pack("=i", raw))
    except OSError:
        pass
    os.close(status)
    os.close(pidfd)


def _open_fds():
    """The descriptors this process holds (not the one its listing used)."""
    held = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            os.readlink("/proc/self/fd/" + name)
        except OSError:
            continue  # the listing's own, closed by now
        held.add(int(name))
    return held


def _unsafe_to_fork(baseline, expected):
    """Why a template must not be forked from, None when it may: a fork
    copies only the forking thread (a lock another thread held stays held in
    the child, and an OpenMP pool never comes back), and a descriptor opened
    at import would be shared by every child."""
    threads = len(os.listdir("/proc/self/task"))
    if threads > 1:
        return "it runs %d threads after its imports (a library's own thread or pool)" % threads
    extra = sorted(_open_fds() - baseline - expected)
    if extra:
        named = []
        for fd in extra[:4]:
            try:
                named.append("%d (%s)" % (fd, os.readlink("/proc/self/fd/%d" % fd)))
            except OSError:
                named.append(str(fd))
        return "its imports opened descriptors: " + ", ".join(named)
    return None


def _fork_refusal(fds, count, baseline):
    """The answer refusing a request that carries `fds`; None to fork."""
    if len(fds) != count:
        return b"Ea request carries %d descriptors" % count
    if baseline is not None:
        expected = set(fds)
        for pidfd, (_, status, _) in _forked.items():
            expected.update((pidfd, status))
        reason = _unsafe_to_fork(baseline, expected)
        if reason is not None:
            return ("U" + reason).encode("utf-8", "replace")
        return None
    # This interpreter has no thread of its own; one that has some (started
    # by a site hook, say) is not forked, and the worker starts its
    # children instead.
    threads = len(os.listdir("/proc/self/task"))
    if threads > 1:
        return b"Ethe server runs %d threads: it is not forked" % threads
    return None


def _refuse_fork(server, fds, text):
    """Closes a refused request's descriptors and answers `text`; False when
    the worker has gone."""
    for x in fds:
        os.close(x)
    return _answer_fork(server, text)


def _leave_server(server, own_status):
    """In a child just forked: lets go of the server's socket and of what the
    server holds for its other children."""
    global _parent_fd
    server.close()
    for pidfd, (_, other, _) in _forked.items():
        os.close(pidfd)
        os.close(other)
    _forked.clear()
    os.close(own_status)
    if _parent_fd is not None:
        os.close(_parent_fd)
        _parent_fd = None


def _become_forked_child(server, fds, me, libc):
    """In a plan child just forked: keeps only its own pipes, the command pipe
    as standard input and the reply pipe as standard output, leads a process
    group of its own, ties its life (and what its filters start) to its
    server's and draws random numbers of its own."""
    import signal

    commands, replies, status = fds
    _leave_server(server, status)
    # A group of its own: the worker's Ctrl-C is the worker's to handle.
    try:
        os.setpgid(0, 0)
    except OSError:
        pass
    os.dup2(commands, 0)
    os.dup2(replies, 1)
    os.close(commands)
    os.close(replies)
    _tie_plan_child(libc, me)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # A template seeded numpy's global generator once, at import: every child
    # would draw the same numbers. (Python's random reseeds itself at a fork.)
    # Only a generator the template made is reseeded: numpy imports its
    # random module on first use (tens of milliseconds), seeded afresh then.
    random = sys.modules.get("numpy.random")
    if random is not None:
        try:
            random.seed()
        except Exception:
            pass


def _become_template(server, fds, names, me, libc):
    """In a template just forked: imports `names` (what it prints goes to
    standard error), lets the libraries' fork handlers stop their thread
    pools with one throwaway fork, and answers "R" on its own socket when it
    may be forked from, else "U<why>" and ends. Returns the socket and the
    descriptors it held before its imports."""
    import importlib
    import socket
    import warnings

    global _parent_fd
    sock, status = fds
    _leave_server(server, status)
    # A group of its own, as its fork server's: it ends with that server,
    # after its children, not with a signal to the worker's group.
    try:
        os.setpgid(0, 0)
    except OSError:
        pass
    _become_subreaper(libc)
    _parent_fd = _open_parent_fd(me)
    _tie_to_parent(libc, me)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    baseline = _open_fds()
    for name in names:
        if not _MODULE_NAME.match(name):
            continue
        try:
            importlib.import_module(name)
        except (Exception, SystemExit):
            pass
    _flush_all(libc)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    own = socket.socket(fileno=sock)
    reason = _unsafe_to_fork(baseline, set())
    if reason is not None:
        _answer_fork(own, ("U" + reason).encode("utf-8", "replace"))
        os._exit(0)
    _answer_fork(own, b"R")
    return own, baseline


def _hand_over_forked(server, poller, fds, pid, template):
    """In the server after a fork: closes the child's ends, watches the child
    by its pidfd and sends the worker "P<pid>" with the pidfd; False when the
    worker has gone."""
    import select

    status = fds[-1]
    for x in fds[:-1]:
        os.close(x)
    # Also asked here, so that the group exists before the worker hears of
    # the child; a child already gone leaves nothing to group.
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
    try:
        pidfd = os.pidfd_open(pid)
    except OSError as e:
        # Without a pidfd the worker could only signal a bare pid.
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(status)
        return _answer_fork(server, ("E" + str(e)).encode("utf-8", "replace"))
    _forked[pidfd] = (pid, status, template)
    poller.register(pidfd, select.POLLIN)
    return _answer_fork(server, b"P%d" % pid, pidfd)


# The worker's fork server defines this before the script and calls
# serve_forks itself; a child the worker starts itself is tied to it here.
if not globals().get("_VORN_FORK_SERVER"):
    if globals().get("_VORN_PARENT"):
        tie_plan_child(_VORN_PARENT)
    main()
