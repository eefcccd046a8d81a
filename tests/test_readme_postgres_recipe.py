"""The README's PostgreSQL recipe ("On PostgreSQL"), its command taken out of
README.md and run in a shell as written: when `scripts/pg.sh start` fails,
the line stops there with pg.sh's own message, and no server starts (run
with an empty DSN, it would serve without a database)."""

import socket
import subprocess

from support.run_script import CHECKOUT, require_checkout_interpreter, script_environment
from support.api_server import free_port


def recipe_command():
    """The run command of the README's "On PostgreSQL": the indented line
    that starts the server on the DSN `scripts/pg.sh start` prints."""
    text = (CHECKOUT / "README.md").read_text()
    start = text.index("\n### On PostgreSQL\n")
    section = text[start:text.index("\n#", start + 1)]
    commands = [line.strip() for line in section.split("\n")
                if line.startswith("    ") and "scripts/pg.sh start" in line and "scripts/run.sh" in line]
    assert len(commands) == 1, commands
    return commands[0]


def test_the_recipe_stops_when_the_postgres_server_does_not_start(tmp_path):
    require_checkout_interpreter()
    # A state file that cannot be written: pg.sh refuses to start a server
    # it could not record.
    (tmp_path / "file").write_text("")
    state = tmp_path / "file" / "pg-server.env"
    port = free_port()
    env = script_environment(port, MARNIVOLE_PG_STATE=str(state))
    done = subprocess.run(["bash", "-c", recipe_command()], cwd=CHECKOUT, env=env, capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"pg.sh: cannot write the state file {state} (MARNIVOLE_PG_STATE): its directory cannot "
                           "be made or written\n")
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0, "a server listens"
