"""The table of the environment variables marnivole reads
(src/api/config/known_variables.h), against the code: every variable that
the native core reads, and every one of the server's prefixes (MARNIVOLE_,
JWT_, AUTH_, OIDC_) that the package's Python code, scripts, tests or
benchmarks read, is a row. A variable left out would be named at every start
as a mistyped setting."""

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "src" / "api" / "config" / "known_variables.h"
PREFIXES = ("MARNIVOLE_", "JWT_", "AUTH_", "OIDC_")
NAME = r"([A-Z][A-Z0-9_]*)"

# How each kind of file reads a variable by its name.
CXX_READS = [
    re.compile(r"\b(?:getenv|environment_variable|usable_environment|environment)\(\s*\"" + NAME + r"\""),
    # A name kept in a constant first (kFaultKindVariable).
    re.compile(r"\bk\w*Variable\s*=\s*\"" + NAME + r"\""),
]
PYTHON_READS = [
    re.compile(r"\benviron(?:\.get)?\s*[\(\[]\s*[\"']" + NAME + r"[\"']"),
    re.compile(r"\bgetenv\(\s*[\"']" + NAME + r"[\"']"),
]
SHELL_READS = [re.compile(r"\$\{?" + NAME)]
# A variable a C++ test sets itself before it reads it is none of the
# environment's.
CXX_SETS = re.compile(r"\bsetenv\(\s*\"" + NAME + r"\"")


def table_rows():
    rows = re.findall(r"\{\"" + NAME + r"\", VariableReader::k\w+\}", TABLE.read_text())
    assert len(rows) == len(set(rows)) and rows, rows
    return set(rows)


def reads(directory, patterns, suffixes):
    """{name: first file} of the variables the files under `directory`
    read, by `patterns`."""
    found = {}
    for path in sorted((ROOT / directory).rglob("*")):
        if path.suffix not in suffixes or not path.is_file():
            continue
        text = path.read_text(errors="replace")
        own = set(CXX_SETS.findall(text))
        for pattern in patterns:
            for name in pattern.findall(text):
                if name not in own:
                    found.setdefault(name, str(path.relative_to(ROOT)))
    return found


def test_every_variable_the_package_reads_is_a_row_of_the_table():
    rows = table_rows()
    native = reads("src", CXX_READS, {".cpp", ".h"})
    # The table's patterns find what they are meant to: the core's reads
    # through each of its helpers, and a name kept in a constant.
    for name in ("JWT_SECRET", "MARNIVOLE_PG_DSN", "MARNIVOLE_SERVER_ANNOUNCE", "MARNIVOLE_SQLITE_DIAGNOSTICS",
                 "MARNIVOLE_TEST_PG_SESSION_FAULT_KIND", "UI_URL"):
        assert name in native, name
    elsewhere = {}
    for directory, patterns, suffixes in [("src", PYTHON_READS, {".py"}), ("tests", PYTHON_READS, {".py"}),
                                          ("bench", PYTHON_READS, {".py"}), ("bench", CXX_READS, {".cpp", ".h"}),
                                          ("scripts", SHELL_READS, {".sh"})]:
        for name, where in reads(directory, patterns, suffixes).items():
            if name.startswith(PREFIXES):
                elsewhere.setdefault(name, where)
    assert "MARNIVOLE_JOBS" in elsewhere and "MARNIVOLE_VIZ_PAGE" in elsewhere
    missing = {name: where for name, where in {**native, **elsewhere}.items() if name not in rows}
    assert not missing, f"read but not in {TABLE.relative_to(ROOT)}: {missing}"
