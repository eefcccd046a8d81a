"""The PostgreSQL test server that the store suites and benchmarks use, and
the script that starts it (scripts/pg.sh): a state path that cannot hold
its state file is refused before anything starts, and a start that ends
before it recorded its server leaves none behind."""

import glob
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

import psycopg
import pytest


def test_server_has_pgvector_and_a_utf8_database(pg_dsn):
    with psycopg.connect(pg_dsn, autocommit=True) as conn:
        version = conn.execute("SHOW server_version_num").fetchone()[0]
        assert int(version) >= 150000
        assert conn.execute("SHOW server_encoding").fetchone()[0] == "UTF8"
        (extversion,) = conn.execute("SELECT extversion FROM pg_extension WHERE extname = 'vector'").fetchone()
        assert extversion.split(".")[0] == "0"
        distance = conn.execute("SELECT '[1,0]'::vector <-> '[0,0]'::vector").fetchone()[0]
        assert distance == 1.0


PG_SH = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "pg.sh"
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


def server_directories():
    return set(glob.glob("/tmp/marnivole-pg.*"))


def servers_of(state):
    """The processes started with MARNIVOLE_PG_STATE=`state` (a server
    inherits the environment of the script that started it)."""
    marker = f"MARNIVOLE_PG_STATE={state}\0".encode()
    found = []
    for environ in glob.glob("/proc/[0-9]*/environ"):
        try:
            if marker in pathlib.Path(environ).read_bytes():
                found.append(environ)
        except OSError:
            continue
    return found


def pg_sh(command, state, as_user=()):
    env = {**os.environ, "MARNIVOLE_PG_STATE": str(state)}
    return subprocess.run([*as_user, "bash", str(PG_SH), command], env=env, capture_output=True, text=True,
                          timeout=120)


def nobody_can_run_the_script():
    """As root: whether `nobody` reaches the checkout's pg.sh (a checkout
    under a home of mode 0700 it does not)."""
    if shutil.which("setpriv") is None:
        return False
    probe = subprocess.run([*AS_NOBODY, "test", "-r", str(PG_SH)], capture_output=True)
    return probe.returncode == 0


def a_directory(place):
    (place / "state.env").mkdir()
    return place / "state.env", "it is a directory", 1


def under_a_file(place):
    (place / "file").write_text("")
    return place / "file" / "state.env", "its directory cannot be made or written", 0


def a_file_it_did_not_write(place):
    (place / "notes.txt").write_text("PG_DIR=/tmp/marnivole-pg.x\nkept\n")
    return place / "notes.txt", "it is a file that pg.sh did not write", 1


def a_read_only_file(place):
    (place / "state.env").write_text("")
    (place / "state.env").chmod(0o444)
    return place / "state.env", "it is not writable", 0


@pytest.mark.parametrize("state_path", [a_directory, under_a_file, a_file_it_did_not_write, a_read_only_file])
def test_a_state_path_that_cannot_hold_the_state_file_is_refused_before_a_server_starts(state_path):
    as_user = ()
    place = pathlib.Path(tempfile.mkdtemp(prefix="pg-state-"))
    try:
        if state_path is a_read_only_file and os.geteuid() == 0:
            # Root writes any file: the row runs as a user of no rights.
            if not nobody_can_run_the_script():
                pytest.skip("the user nobody cannot run the checkout's scripts/pg.sh")
            as_user = AS_NOBODY
            os.chown(place, pwd.getpwnam("nobody").pw_uid, -1)
            place.chmod(0o755)
        state, why, stop_status = state_path(place)
        if as_user:
            os.chown(state, pwd.getpwnam("nobody").pw_uid, -1)
        before = server_directories()
        shown = {path: path.read_text() for path in place.rglob("*") if path.is_file()}

        started = pg_sh("start", state, as_user)
        assert (started.returncode, started.stdout) == (1, ""), started.stderr
        assert started.stderr == f"pg.sh: cannot write the state file {state} (MARNIVOLE_PG_STATE): {why}\n"
        assert not server_directories() - before and not servers_of(state)

        # `stop` of the same path stops nothing, and says so where the path
        # is something other than a state file or nothing at all.
        stopped = pg_sh("stop", state, as_user)
        assert stopped.returncode == stop_status, stopped.stderr
        if stop_status:
            assert stopped.stderr.startswith(f"pg.sh: nothing stopped: {state} (MARNIVOLE_PG_STATE) is "), stopped
        assert {path: path.read_text() for path in place.rglob("*") if path.is_file()} == shown
    finally:
        shutil.rmtree(place)


def test_a_start_interrupted_after_it_made_its_server_leaves_nothing(tmp_path):
    # Ctrl-C once the server's directory is there: the script ends with the
    # signal's status, stops what it started and removes its directory.
    state = tmp_path / "state.env"
    before = server_directories()
    env = {**os.environ, "MARNIVOLE_PG_STATE": str(state)}
    script = subprocess.Popen(["bash", str(PG_SH), "start"], env=env, start_new_session=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not server_directories() - before and script.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        made = server_directories() - before
        assert made, "no server directory appeared"
        os.killpg(script.pid, signal.SIGINT)
        out, err = script.communicate(timeout=120)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    assert (script.returncode, out) == (130, ""), err
    assert not server_directories() - before and not servers_of(state)
    assert not state.exists()
