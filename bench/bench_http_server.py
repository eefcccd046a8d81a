"""The HTTP server under load: GET /health with 64 keep-alive connections
(wrk), ours (`api_run_server`, no backend) against a minimal FastAPI app
under uvicorn answering the same bytes, both measured in the same run.
Target: at least the peer's requests/s and a lower p99.

Needs the Debian package wrk and, in the virtual environment, fastapi and
uvicorn (httptools and uvloop are used when installed).
"""

from __future__ import annotations

import http_peers
from run import Report

import httpx


def health_report():
    with http_peers.ours() as url:
        body = httpx.get(url + "/health").content
        ours = http_peers.load(url + "/health")
    with http_peers.fastapi_peer({("GET", "/health"): (body, "application/json")}) as url:
        assert httpx.get(url + "/health").content == body
        peer = http_peers.load(url + "/health")
    return ours, {"uvicorn": peer}


def reports():
    if not http_peers.wrk_available():
        raise RuntimeError("wrk is not installed (Debian package wrk)")
    yield Report("health", health_report, target=">= 1 for requests/s and p99")
