#!/usr/bin/env bash
# Installs the package and shows a real call of the native module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
.venv/bin/python -m pip install -q --no-build-isolation .
exec .venv/bin/python -I - <<'PY'
import marnivole._native as native

print("marnivole._native", native.__version__, "contract", native.CONTRACT_VERSION)
print("functions:", ", ".join(native.__all__[5:]))
print("canonical_json:", native.canonical_json('{"b": 1, "a": [true, null, 1e16]}'))
print("stable_id:", native.stable_id("run", ["tenant-a", "42"]))
PY
