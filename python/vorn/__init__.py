"""vorn: ML pipelines as graphs of filters, compiled and run by a C++ core."""

from vorn._vorn import Graph, Study, __version__

__all__ = ["Graph", "Study", "__version__"]
