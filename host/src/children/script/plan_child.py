# The worker's Python child for a plan: answers each command from standard
# input with one reply, with the filters of commands.py. A command is a line
# of one JSON object; one that carries values begins {"attached":N, and N
# bytes (its tensors' floats) follow the line's end. A reply is framed the
# same way.
#
# Replies travel on a private duplicate of the original standard output:
# descriptor 1 and sys.stdout are pointed at standard error, so whatever a
# filter prints can never be read as a reply. Commands are read from a private
# duplicate of standard input, which becomes /dev/null for the filters.
#
# It ends after its reply to SHUTDOWN (which ends what the filters started
# first), when its input ends, or, once its parent is gone, at once with
# everything below it (process_tree.py). This part comes last: it starts the
# program, in a child the worker started itself; in the fork server it is
# the code a forked plan child goes on to run.
import json
import os
import sys

def cmd_noop(cmd):
    # Asked of a forked child before its first work: it answers when it runs.
    return {"ok": True}


COMMANDS = {
    "LOAD": cmd_load,
    "FIT": cmd_fit,
    "FORWARD": cmd_forward,
    "HOLD_STATE": cmd_hold_state,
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
        for key in ("error", "traceback"):
            if key in reply:
                reply[key] = _utf8_text(reply[key])
    return reply, stop


def _utf8_text(text):
    """`text` as UTF-8 can carry it. A lone surrogate (in a filter's text made
    from bytes read with surrogateescape, say) becomes the six characters of
    its Python escape: JSON would carry it as an escape that the worker's
    reader refuses for a text, and the error would lose its words."""
    if not isinstance(text, str):
        return text
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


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

    note_start_modules()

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


# The worker's fork server defines this before the script and calls
# serve_forks itself; a child the worker starts itself is tied to it here.
if not globals().get("_VORN_FORK_SERVER"):
    if globals().get("_VORN_PARENT"):
        tie_plan_child(_VORN_PARENT)
    main()
