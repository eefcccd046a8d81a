"""A connection cap above the process's descriptor limit: a server started
with soft and hard RLIMIT_NOFILE of 1024 and MARNIVOLE_SERVER_MAX_CONNECTIONS
of 5000 lowers its cap to what fits under the limit and names it at the
start. A flood of idle connections from one address then reaches the cap,
not the limit, so places are taken back from that address and another one is
answered at once; at 5000 the accepts would fail for want of descriptors
before the cap, and nobody would be answered while the flood stays open."""

import errno
import re
import resource
import socket
import struct
import time

import pytest
from support.api_server import Server

LIMIT = 1024
ASKED = 5000
FLOOD = 1100
# What the test process holds besides the flood: the probe, pytest's own.
TEST_PROCESS_SPARE = 200
CAP_NOTICE = re.compile(
    rf"^marnivole server: MARNIVOLE_SERVER_MAX_CONNECTIONS of {ASKED} does not fit the descriptor limit of "
    rf"{LIMIT} \(RLIMIT_NOFILE, with (\d+) kept for the server's other descriptors\): using (\d+)$",
    re.MULTILINE)


def limit_the_server():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


@pytest.fixture
def room_for_the_flood():
    """Raises this process's soft descriptor limit for the flood's sockets,
    and puts it back."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = FLOOD + TEST_PROCESS_SPARE
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.fail(f"this test opens {FLOOD} sockets and needs a descriptor limit of {wanted}, but the hard "
                    f"RLIMIT_NOFILE of the test process is {hard}: raise it (ulimit -Hn {wanted}, as root) and run "
                    "again")
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_idle_connections(port, address, count):
    """`count` connections from `address` that send nothing, opened without
    waiting for each (the kernel completes them into the listen backlog)."""
    sockets = []
    try:
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sockets.append(sock)
            sock.setblocking(False)
            sock.bind((address, 0))
            code = sock.connect_ex(("127.0.0.1", port))
            assert code in (0, errno.EINPROGRESS), f"connect from {address}: {errno.errorcode.get(code, code)}"
    except BaseException:
        close_at_once(sockets)
        raise
    return sockets


def close_at_once(sockets):
    """Resets each connection, so that none lingers in TIME_WAIT on a port
    another test may pick."""
    for sock in sockets:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()


def health_from(address, port, seconds):
    """GET /health on a connection from `address`: the answer's status line
    and the time from the connect to the end of the answer (None when it did
    not come within `seconds`)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((address, 0))
        start = time.monotonic()
        deadline = start + seconds
        answer = b""
        try:
            probe.settimeout(seconds)
            probe.connect(("127.0.0.1", port))
            probe.sendall(b"GET /health HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
            while True:
                probe.settimeout(max(deadline - time.monotonic(), 0.001))
                chunk = probe.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except (TimeoutError, socket.timeout):
            return answer.split(b"\r\n", 1)[0], None
        return answer.split(b"\r\n", 1)[0], time.monotonic() - start


def test_a_cap_above_the_descriptor_limit_is_lowered_named_and_kept(room_for_the_flood, tmp_path):
    with Server(preexec_fn=limit_the_server, MARNIVOLE_SERVER_ANNOUNCE="1",
                MARNIVOLE_SERVER_MAX_CONNECTIONS=str(ASKED),
                MARNIVOLE_META_SQLITE_PATH=str(tmp_path / "meta.sqlite")) as server:
        flood = open_idle_connections(server.port, "127.0.0.2", FLOOD)
        try:
            status, took = health_from("127.0.0.3", server.port, 1.0)
        finally:
            close_at_once(flood)
        returncode, _, err = server.stop()
    assert took is not None, f"/health from 127.0.0.3 not answered within 1 s beside {FLOOD} idle connections"
    assert status == b"HTTP/1.1 200 OK"
    assert returncode == 0, err
    notice = CAP_NOTICE.search(err)
    assert notice, err
    kept, used = int(notice.group(1)), int(notice.group(2))
    assert used == max(LIMIT - kept, 1) and used < FLOOD, err
