"""Filters whose module imports only the standard library at its top, so
that their plans name no requirement; each imports its library inside
forward, as filters of heavy libraries often do. node() pickles this module
by value."""


class ImportsInForward:
    """Its child's pid and parent pid, and whether `library` was imported
    before its forward imported it (in the template its child was forked
    from)."""

    _kind = "stateless"

    def __init__(self, library):
        self.library = library

    def fit(self, x, y):
        return {}

    def forward(self, x, state):
        import importlib
        import os
        import sys

        before = self.library in sys.modules
        importlib.import_module(self.library)
        return [float(os.getpid()), float(os.getppid()), float(before)]
