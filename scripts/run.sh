#!/usr/bin/env bash
# Installs the package and shows a real call of the native module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pip install -q --no-build-isolation .
exec .venv/bin/python - <<'PY'
import marnivole._native as native

print("marnivole._native", native.__version__, "contract", native.CONTRACT_VERSION)
print("functions:", ", ".join(name for name in native.__all__ if not name[0].isupper() and not name.startswith("_") and name != "CONTRACT_VERSION"))
if hasattr(native, "canonical_json"):
    print(native.canonical_json('{"b": 1, "a": [true, null, 1e16]}'))
PY
