"""cmake/threaded_tests.py, which picks the C++ test sources that run under
ThreadSanitizer, on a small source tree of its own: what counts as starting
threads, what does not, and the check of the library's thread starters."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "cmake" / "threaded_tests.py"

# (test source, whether it starts threads)
TEST_SOURCES = {
    "a/thread_test.cpp": ("std::thread worker([] {});\n", True),
    "a/jthread_test.cpp": ("std::jthread worker([] {});\n", True),
    "a/async_test.cpp": ("auto done = std::async(std::launch::async, [] {});\n", True),
    "a/pool_test.cpp": ("boost::asio::thread_pool pool(2);\n", True),
    "a/server_test.cpp": ("auto served = serve_http(std::move(listener), state, options);\n", True),
    "a/sessions_test.cpp": ("PostgresSessions sessions;\n", True),
    "a/helper_test.cpp": ('#include "a/racing_testing.h"\n', True),
    "a/nested_helper_test.cpp": ('#include "a/outer_testing.h"\n', True),
    "a/comment_test.cpp": ("// no std::thread here\n/* nor std::async */\nint x = 0;\n", False),
    "a/cores_test.cpp": ("unsigned n = std::thread::hardware_concurrency();\n", False),
    "a/pool_ref_test.cpp": ("void run(boost::asio::thread_pool& pool);\n", False),
    "a/library_header_test.cpp": ('#include "a/spawner.h"\n', False),
}
HEADERS = {
    "a/racing_testing.h": "inline void race() { std::thread([] {}).join(); }\n",
    "a/outer_testing.h": '#include "a/racing_testing.h"\n',
    # A library header (a .cpp beside it) is not followed: its threads are
    # found through THREAD_STARTERS.
    "a/spawner.h": "inline void spawn() { std::thread([] {}).join(); }\n",
    "a/spawner.cpp": "",
}


def write_tree(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True)


def test_lists_the_test_sources_that_start_threads(tmp_path):
    write_tree(tmp_path, {name: text for name, (text, _) in TEST_SOURCES.items()} | HEADERS)
    sources = [tmp_path / name for name in TEST_SOURCES]
    listed = run("list", tmp_path, *sources)
    assert listed.returncode == 0, listed.stderr
    assert set(listed.stdout.split(";")) == {str(tmp_path / name) for name, (_, threaded) in TEST_SOURCES.items()
                                              if threaded}


def script_starters():
    """The library sources the script knows to start threads, each as an
    empty file of a tree."""
    spec = importlib.util.spec_from_file_location("threaded_tests", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return {name: "" for name in module.THREAD_STARTERS}


STARTERS = script_starters()
WITHOUT_SESSIONS = {name: text for name, text in STARTERS.items() if name != "python/bridge/postgres_sessions.cpp"}


@pytest.mark.parametrize("files, fault", [
    (STARTERS, None),
    (STARTERS | {"store/poller.cpp": "void poll() { std::thread([] {}).detach(); }\n"},
     "src/store/poller.cpp starts threads"),
    (STARTERS | {"store/poller_test.cpp": "std::thread t;\n", "json/tools/dump.cpp": "std::thread t;\n"}, None),
    (WITHOUT_SESSIONS, "names src/python/bridge/postgres_sessions.cpp, which does not exist"),
])
def test_check_knows_every_library_source_that_starts_threads(tmp_path, files, fault):
    write_tree(tmp_path, files)
    checked = run("check", tmp_path)
    if fault is None:
        assert (checked.returncode, checked.stderr) == (0, "")
    else:
        assert checked.returncode == 1 and fault in checked.stderr, checked.stderr

