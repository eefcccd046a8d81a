"""The installed extension as a user meets it: what it exports and where it
is imported from."""

import os
import shutil
import subprocess
import sys

import pytest

import marnivole._native as native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the module's export list")
    result = subprocess.run([nm, "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True)
    exported = sorted(line.split()[-1] for line in result.stdout.splitlines() if line.strip())
    assert exported == ["PyInit__native"]


def test_import_from_the_repository_root_finds_the_installed_package():
    # The checkout's root holds no `marnivole` folder that would shadow the
    # installed package (the sources live under src/).
    code = "import marnivole._native as native; print(native.__file__)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT, timeout=60)
    assert result.returncode == 0, result.stderr
    assert os.path.samefile(result.stdout.strip(), native.__file__)
