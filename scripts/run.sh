#!/usr/bin/env bash
# Installs the package (scripts/install.sh: the first build of the native
# core takes minutes, with progress lines) and starts the HTTP API server on
# the SQLite store:
# host 127.0.0.1, port MARNIVOLE_SERVER_PORT (8000 by default), data in
# .marnivole/ (MARNIVOLE_META_SQLITE_PATH overrides the database file;
# MARNIVOLE_BACKEND=pg with MARNIVOLE_PG_DSN serves PostgreSQL instead).
# Once the server listens it prints one line naming the address and what it
# serves; a server that does not start prints one line saying why on
# standard error and the script exits with status 1; before either, it names
# on standard error each setting it does not take as given. Ctrl-C (or
# SIGTERM) stops it with status 0, and so it does the set-up or the build
# before the server starts.
# MARNIVOLE_RUN_SKIP_INSTALL=1 starts the package already installed in .venv
# as it is (no setup, no rebuild): the smoke test runs this script that way.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${MARNIVOLE_RUN_SKIP_INSTALL:-}" != 1 ]]; then
  # Ctrl-C or SIGTERM before the server starts (during the set-up or the
  # build) ends the script as a stop of the server does, with status 0;
  # install.sh has said that it was stopped.
  trap 'exit 0' INT TERM
  scripts/setup.sh
  export PATH="$PWD/.venv/bin:$PATH"
  status=0
  scripts/install.sh || status=$?
  if ((status == 130)); then exit 0; fi
  if ((status)); then exit "$status"; fi
  trap - INT TERM
fi
export MARNIVOLE_SERVER_HOST=127.0.0.1
# Unset gives 8000; a value given, the empty one included, goes to the
# server, which says why it cannot listen on it.
export MARNIVOLE_SERVER_PORT="${MARNIVOLE_SERVER_PORT-8000}"
# Unset or empty gives the checkout's data file, which the start line names.
export MARNIVOLE_META_SQLITE_PATH="${MARNIVOLE_META_SQLITE_PATH:-$PWD/.marnivole/meta.sqlite}"
# The server writes the line itself once it serves, or the reason it did not
# start: only it knows when it listens and what it opened.
export MARNIVOLE_SERVER_ANNOUNCE=1
exec .venv/bin/python -I -c '
import sys

import marnivole._native as native

try:
    native.api_run_server()
except RuntimeError:
    sys.exit(1)  # the server has said why on standard error
'
