"""Finds the test sources that start threads, which run under ThreadSanitizer.

Usage:
  threaded_tests.py list SRC_DIR TEST_SOURCE...
      prints, separated by ";" (a CMake list), the given test sources that
      start threads
  threaded_tests.py check SRC_DIR
      fails when a library source starts threads but is not in
      THREAD_STARTERS below (so a test could call it and not be found)

A test source starts threads when its code (comments aside), or that of a
header-only file under SRC_DIR that it includes (directly or through other
such headers: the test helpers, *_testing.h and test_support.h), starts one
itself (std::thread, std::jthread, std::async, pthread_create, a
boost::asio::thread_pool it declares) or calls code of this project that
does: a name of THREAD_STARTERS. A header with a .cpp beside it is library
code and is not followed: its threads are found through THREAD_STARTERS.
The rule errs towards more: a test source that only names a starter (say,
to refuse a request before any thread starts) runs under ThreadSanitizer
too, which costs a little time and misses nothing.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
STARTS_THREAD = re.compile(
    r'\bstd::(?:thread|jthread)\b(?!::)'  # std::thread::hardware_concurrency starts none
    r'|\bstd::async\b|\bpthread_create\b'
    r'|\bthread_pool\s+\w+')  # a pool declared, not one taken by reference

# The library sources that start threads, and the names through which their
# callers make them do so.
THREAD_STARTERS = {
    "api/server/disk_work_queue.cpp": ("DiskWorkQueue",),
    "api/server/disk_work_queue.h": ("DiskWorkQueue",),
    "api/server/http_server.cpp": ("serve_http", "run_server_from_environment"),
    "api/server/wake_thread.cpp": ("WakeThread",),
    "api/server/wake_thread.h": ("WakeThread",),
    "python/bridge/postgres_sessions.cpp": ("PostgresSessions",),
}
CALLS_STARTER = re.compile(r'\b(?:' + "|".join(name for names in THREAD_STARTERS.values() for name in names) + r')\b')

COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.DOTALL)


def code_of(path):
    return COMMENT.sub("", path.read_text(encoding="utf-8"))


def header_only(src, include):
    header = src / include
    return header.is_file() and not header.with_suffix(".cpp").is_file()


def starts_threads(src, path, seen):
    text = path.read_text(encoding="utf-8")
    code = COMMENT.sub("", text)
    if STARTS_THREAD.search(code) or CALLS_STARTER.search(code):
        return True
    for include in INCLUDE.findall(text):
        if include in seen or not header_only(src, include):
            continue
        seen.add(include)
        if starts_threads(src, src / include, seen):
            return True
    return False


def check(src):
    faults = []
    for path in sorted([*src.rglob("*.cpp"), *src.rglob("*.h")]):
        relative = path.relative_to(src).as_posix()
        if (relative.endswith("_test.cpp") or relative.endswith("_fuzz.cpp") or "/tools/" in relative
                or relative in THREAD_STARTERS or (path.suffix == ".h" and header_only(src, relative))):
            continue  # a test, a program of its own, or followed from the tests that include it
        if STARTS_THREAD.search(code_of(path)):
            faults.append(f"src/{relative} starts threads: name it and the functions or types through which "
                          f"its callers start them in THREAD_STARTERS of cmake/threaded_tests.py, so that the "
                          f"tests calling them run under ThreadSanitizer")
    for relative in THREAD_STARTERS:
        if not (src / relative).is_file():
            faults.append(f"THREAD_STARTERS of cmake/threaded_tests.py names src/{relative}, which does not exist")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "list":
        src = pathlib.Path(argv[2])
        print(";".join(source for source in argv[3:] if starts_threads(src, pathlib.Path(source), set())), end="")
        return 0
    if len(argv) == 3 and argv[1] == "check":
        return check(pathlib.Path(argv[2]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
