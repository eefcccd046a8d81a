"""Servers and the load generator shared by the HTTP benchmarks.

Ours: `api_run_server` in a child process (no backend: the unavailable
service). The peer: a minimal FastAPI app under uvicorn (httptools and
uvloop when installed, one worker, access log off) in a child process,
answering the same bytes. The load: wrk (Debian package `wrk`) with 64
keep-alive connections on 4 threads; requests/s, p50 and p99 are read from
its report.
"""

from __future__ import annotations

import contextlib
import os
import re
import shutil
import socket
import subprocess
import sys
import textwrap
import time

CONNECTIONS = 64
THREADS = 4
DURATION = "5s"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(port: int, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 30
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"server ended: {process.communicate()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@contextlib.contextmanager
def child_server(script: str, port: int, env: dict[str, str] | None = None):
    with child_process(script, port, env) as (url, _):
        yield url


@contextlib.contextmanager
def child_process(script: str, port: int, env: dict[str, str] | None = None):
    """child_server that also yields the process (for its memory figures)."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("MARNIVOLE_")}
    environment.update(env or {})
    environment["MARNIVOLE_SERVER_PORT"] = str(port)
    process = subprocess.Popen([sys.executable, "-c", script], env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        wait_for(port, process)
        yield f"http://127.0.0.1:{port}", process
    finally:
        process.send_signal(2)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def ours(env: dict[str, str] | None = None):
    return child_server("import marnivole._native as n; n.api_run_server()", free_port(), env)


def fastapi_peer(routes: dict[tuple[str, str], tuple[bytes, str]]):
    """uvicorn serving `routes`: (method, path) -> (body, media type)."""
    port = free_port()
    script = textwrap.dedent(
        f"""
        import uvicorn
        from fastapi import FastAPI
        from fastapi.responses import Response

        app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)
        routes = {routes!r}

        def make(body, media):
            async def handler():
                return Response(content=body, media_type=media)
            return handler

        for (method, path), (body, media) in routes.items():
            app.add_api_route(path, make(body, media), methods=[method])

        uvicorn.run(app, host="127.0.0.1", port={port}, log_level="warning", access_log=False)
        """
    )
    return child_server(script, port)


def wrk_available() -> bool:
    return shutil.which("wrk") is not None


def load(url: str, method: str = "GET", body: str | None = None, connections: int = CONNECTIONS,
         duration: str = DURATION, lua: str | None = None) -> dict[str, float]:
    """wrk against `url`: requests/s, p50 and p99 in milliseconds. `lua` is
    more of wrk's script (a `request` function, for one)."""
    command = ["wrk", "-t", str(min(THREADS, connections)), "-c", str(connections), "-d", duration, "--latency"]
    script_path = None
    if method != "GET" or body is not None or lua is not None:
        import tempfile

        with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as script:
            script.write(f'wrk.method = "{method}"\n')
            if body is not None:
                script.write("wrk.body = " + lua_string(body) + "\n")
                script.write('wrk.headers["Content-Type"] = "application/json"\n')
            if lua is not None:
                script.write(lua)
            script_path = script.name
        command += ["-s", script_path]
    try:
        report = subprocess.run(command + [url], capture_output=True, text=True, check=True).stdout
    finally:
        if script_path:
            os.unlink(script_path)
    figures = {"requests/s": float(re.search(r"Requests/sec:\s+([\d.]+)", report).group(1))}
    for label, key in (("50%", "p50 ms"), ("99%", "p99 ms")):
        value, unit = re.search(rf"{re.escape(label)}\s+([\d.]+)(us|ms|s)", report).groups()
        figures[key] = float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", report)
    if errors and method == "GET" and int(errors.group(1)) > 0:
        raise RuntimeError(f"{url}: {errors.group(1)} non-2xx answers")
    failures = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", report)
    if failures and any(int(n) > 0 for n in failures.groups()):
        print(f"{url}: wrk {failures.group(0)}", file=sys.stderr, flush=True)
    return figures


def lua_string(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def cpu_seconds(process: subprocess.Popen) -> float:
    """User plus system CPU time of the process (all its threads) so far,
    from /proc/<pid>/stat."""
    stat = open(f"/proc/{process.pid}/stat").read()
    fields = stat[stat.rindex(")") + 2:].split()  # the name may hold spaces
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
