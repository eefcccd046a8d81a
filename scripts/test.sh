#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests (plain, with the layering
# check, and under AddressSanitizer + UndefinedBehaviorSanitizer), the
# concurrency tests under ThreadSanitizer, and the Python suite against the
# installed package. Fails on the first failing step.
#
# A PostgreSQL server of this run's own (scripts/pg.sh) serves the tests of
# the PostgreSQL store: its DSN is exported as MARNIVOLE_TEST_PG_DSN, and it
# is stopped when the run ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
export PATH="$PWD/.venv/bin:$PATH"

jobs=${MARNIVOLE_JOBS:-$(nproc)}
python=.venv/bin/python

echo "== PostgreSQL test server"
export MARNIVOLE_PG_STATE=build/pg-test-server.env
trap 'scripts/pg.sh stop' EXIT
MARNIVOLE_TEST_PG_DSN=$(scripts/pg.sh start)
export MARNIVOLE_TEST_PG_DSN

echo "== install the package"
"$python" -m pip install -q --no-build-isolation .

echo "== C++ unit tests"
# Where the processor has fused multiply-add, the tests are built free to use
# it, so that they check the floating-point results stay bit-identical.
fma=OFF
if [[ $(uname -m) == x86_64 ]] && grep -qw fma /proc/cpuinfo; then fma=ON; fi
cmake -S . -B build/tests -G Ninja -DMARNIVOLE_BUILD_TESTS=ON -DMARNIVOLE_FMA=$fma \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

echo "== C++ unit tests under the sanitizers"
cmake -S . -B build/sanitize -G Ninja -DMARNIVOLE_BUILD_TESTS=ON -DMARNIVOLE_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

echo "== C++ concurrency tests under ThreadSanitizer"
# Only the *_concurrency_test.cpp executables and what they link are built.
cmake -S . -B build/tsan -G Ninja -DMARNIVOLE_BUILD_TESTS=ON -DMARNIVOLE_TSAN=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/tsan -j "$jobs" --target marnivole_concurrency_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=error

echo "== Python tests"
"$python" -m pytest -q -p no:cacheprovider tests
