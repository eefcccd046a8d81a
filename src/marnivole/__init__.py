"""marnivole: the Python package around the native core ``marnivole._native``."""
