"""The sources of a git revision for a benchmark's baseline
(MARNIVOLE_BENCH_BASELINE=REV): extracted once, with `git archive`, under
build/bench-baseline/REV/NAME (REV abbreviated), each benchmark in a
directory NAME of its own."""

from __future__ import annotations

import io
import pathlib
import subprocess
import tarfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def revision_sources(revision: str, name: str) -> tuple[str, pathlib.Path]:
    """(REV abbreviated, the directory holding its sources)."""
    short = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", f"{revision}^{{commit}}"], check=True,
                           capture_output=True, text=True).stdout.strip()
    source = ROOT / "build" / "bench-baseline" / short / name
    if not (source / "CMakeLists.txt").exists():
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", "--format=tar", short], check=True,
                                 capture_output=True).stdout
        source.mkdir(parents=True, exist_ok=True)
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(source, filter="data")
    return short, source
