"""The operator dashboard on both backends: latency and the share spent
loading (bench/ops_views.py, which also runs on its own)."""

from ops_views import reports  # noqa: F401 - the runner calls reports()
