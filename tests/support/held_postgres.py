"""A stand-in for the PostgreSQL test server that holds every connection
made to it until the test lets them through, then passes them on to the real
server byte for byte: a server under test that has connected is known to be
inside its start-up, opening its store, for as long as the test holds it."""

import os
import shutil
import socket
import tempfile
import threading

from psycopg.conninfo import conninfo_to_dict, make_conninfo

PORT = "5432"


def _upstream_address(dsn):
    """(family, address) of the server the DSN names: one host, a socket
    directory or a host name."""
    params = conninfo_to_dict(dsn)
    host, port = params.get("host", ""), params.get("port", PORT)
    if "," in host or "," in port or "hostaddr" in params:
        raise AssertionError(f"a DSN of one host is needed here: {dsn}")
    if not host or host.startswith("/"):
        return socket.AF_UNIX, os.path.join(host or "/var/run/postgresql", f".s.PGSQL.{port}")
    return socket.AF_INET, (host, int(port))


def _pump(source, target):
    try:
        while chunk := source.recv(65536):
            target.sendall(chunk)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class HeldPostgres:
    """Listens on a socket directory of its own; `dsn` is the real DSN with
    its host turned to that directory. `connected` is set once a client has
    connected; `release` lets every connection through, held or later."""

    def __init__(self, dsn):
        self._upstream = _upstream_address(dsn)
        # A short path: a socket's path is limited to 107 bytes.
        self._directory = tempfile.mkdtemp(prefix="held-pg-", dir="/tmp")
        self._listener = socket.socket(socket.AF_UNIX)
        self._listener.bind(os.path.join(self._directory, f".s.PGSQL.{PORT}"))
        self._listener.listen()
        self.dsn = make_conninfo(dsn, host=self._directory, port=PORT)
        self.connected = threading.Event()
        self._released = threading.Event()
        self._sockets = [self._listener]
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def release(self):
        self._released.set()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            self.connected.set()
            self._released.wait()
            upstream = socket.socket(self._upstream[0])
            self._sockets += [client, upstream]
            upstream.connect(self._upstream[1])
            for source, target in ((client, upstream), (upstream, client)):
                thread = threading.Thread(target=_pump, args=(source, target), daemon=True)
                self._threads.append(thread)
                thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()
        for sock in self._sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        for thread in self._threads:
            thread.join(timeout=10)
        shutil.rmtree(self._directory, ignore_errors=True)
