"""vorn: ML pipelines as graphs of filters, compiled and run by a C++ core."""

from vorn._vorn import __version__

__all__ = ["__version__"]
