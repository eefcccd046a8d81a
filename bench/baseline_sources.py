"""The sources of a git revision for a benchmark's baseline
(MARNIVOLE_BENCH_BASELINE=REV): extracted once, with `git archive`, under
build/bench-baseline/REV/NAME (REV abbreviated), each benchmark in a
directory NAME of its own; and REV's package built from them, for the
benchmarks that serve it (baseline_site, baseline_peers)."""

from __future__ import annotations

import io
import os
import pathlib
import subprocess
import sys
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


def baseline_site(revision: str) -> tuple[str, pathlib.Path]:
    """REV's package installed under build/bench-baseline/REV/site (pip
    install --target; a few minutes the first time), to be put on
    PYTHONPATH: (REV abbreviated, the site directory)."""
    short, source = revision_sources(revision, "package")
    site = source.parent / "site"
    if not (site / "marnivole").exists():
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
                        "--target", str(site), str(source)], check=True)
    return short, site


def baseline_peers(once, wanted: bool = True) -> dict:
    """{REV abbreviated: once(REV's site)} when MARNIVOLE_BENCH_BASELINE names
    a revision and `wanted`, else {}: the baseline peer of a benchmark whose
    `once(site)` measures a server run from `site` (None: ours)."""
    revision = os.environ.get("MARNIVOLE_BENCH_BASELINE")
    if not revision or not wanted:
        return {}
    short, site = baseline_site(revision)
    return {short: once(site)}
