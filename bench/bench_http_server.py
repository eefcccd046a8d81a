"""The HTTP server under load with 64 keep-alive connections (wrk), ours
(`api_run_server`, no backend) against a minimal FastAPI app under uvicorn
answering the same bytes, both measured in the same run:

- GET /health: target at least the peer's requests/s and a lower p99;
- GET /openapi.json (the whole contract document): target at least the
  peer's requests/s;
- MCP "tools/list" on /mcp/workflow (44 tools, about 24 KB) against our own
  GET /health in the same server: target within 2x of it (ratio >= 0.5).

Needs the Debian package wrk and, in the virtual environment, fastapi and
uvicorn (httptools and uvloop are used when installed).
"""

from __future__ import annotations

import http_peers
from run import Report

import httpx


def same_bytes_report(path):
    def measure():
        with http_peers.ours() as url:
            body = httpx.get(url + path).content
            ours = http_peers.load(url + path)
        with http_peers.fastapi_peer({("GET", path): (body, "application/json")}) as url:
            assert httpx.get(url + path).content == body
            peer = http_peers.load(url + path)
        return ours, {"uvicorn": peer}

    return measure


def mcp_list_report():
    with http_peers.ours() as url:
        health = http_peers.load(url + "/health")
        tools = http_peers.load(url + "/mcp/workflow", method="POST",
                                body='{"jsonrpc":"2.0","id":1,"method":"tools/list"}')
    return tools, {"our /health": health}


def reports():
    if not http_peers.wrk_available():
        raise RuntimeError("wrk is not installed (Debian package wrk)")
    yield Report("health", same_bytes_report("/health"), target=">= 1 for requests/s and p99")
    yield Report("openapi", same_bytes_report("/openapi.json"), target=">= 1 for requests/s")
    yield Report("mcp_tools_list", mcp_list_report, target=">= 0.5 for requests/s and p99")
