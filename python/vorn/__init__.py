"""vorn: ML pipelines as graphs of filters, compiled and run by a C++ core."""

from vorn._vorn import Graph, Study, Worker, __version__

__all__ = ["Graph", "Study", "Worker", "__version__"]
