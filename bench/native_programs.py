"""The native benchmark programs of bench/native: configured (Release, in
build/bench) and built on demand by the scripts that drive them."""

from __future__ import annotations

import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def build(target: str) -> pathlib.Path:
    """Builds one program of bench/native and answers its path."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DMARNIVOLE_BUILD_BENCH=ON",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j4", "--target", target], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "bench" / "native" / target
