#!/usr/bin/env bash
# Installs the package and starts the HTTP API server on the SQLite store:
# host 127.0.0.1, port MARNIVOLE_SERVER_PORT (8000 by default), data in
# .marnivole/ (MARNIVOLE_META_SQLITE_PATH overrides the database file).
# Ctrl-C (or SIGTERM) stops it with status 0.
# MARNIVOLE_RUN_SKIP_INSTALL=1 starts the package already installed in .venv
# as it is (no setup, no rebuild): the smoke test runs this script that way.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${MARNIVOLE_RUN_SKIP_INSTALL:-}" != 1 ]]; then
  scripts/setup.sh
  export PATH="$PWD/.venv/bin:$PATH"
  .venv/bin/python -m pip install -q --no-build-isolation .
fi
export MARNIVOLE_SERVER_HOST=127.0.0.1
export MARNIVOLE_SERVER_PORT="${MARNIVOLE_SERVER_PORT:-8000}"
export MARNIVOLE_META_SQLITE_PATH="${MARNIVOLE_META_SQLITE_PATH:-$PWD/.marnivole/meta.sqlite}"
exec .venv/bin/python -I - <<'PY'
import os

import marnivole._native as native

print(f"marnivole server on http://127.0.0.1:{os.environ['MARNIVOLE_SERVER_PORT']} "
      f"(SQLite data in {os.environ['MARNIVOLE_META_SQLITE_PATH']}); Ctrl-C stops it", flush=True)
native.api_run_server()
PY
