#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests, with the layering check,
# under AddressSanitizer + UndefinedBehaviorSanitizer; every C++ test that
# starts threads (the concurrency tests, and the test sources
# cmake/threaded_tests.py finds) once more under ThreadSanitizer; and the
# Python suite against the installed package. Every build compiles the
# project's own code with warnings as errors (MARNIVOLE_WERROR), so a warning
# fails the run. Fails on the first failing step (a step of two runs side by
# side, once both ended). Each step prints its wall time, and the run ends
# with a table of them.
#
# The sanitized unit tests are the only build of the unit tests, so it is
# optimised enough for the compiler to contract a*b+c into a fused
# multiply-add; where the processor has FMA they are built free to use it,
# and so check that the floating-point results stay bit-identical.
#
# A PostgreSQL server of this run's own (scripts/pg.sh) serves the tests of
# the PostgreSQL store: its DSN is exported as MARNIVOLE_TEST_PG_DSN, and it
# is stopped when the run ends, however it ends.
#
# MARNIVOLE_JOBS sets the build and test parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

run_start=$SECONDS
pg_started=0
step_name=""
step_start=$SECONDS
step_cpu=0
step_times=()
# CPU seconds (user + system) of the finished child processes of this shell:
# beside the wall time, it shows what a step costs on a busy machine.
children_cpu() {
  local stat fields
  stat=$(</proc/$$/stat)
  read -ra fields <<<"${stat##*) }"
  echo $(((fields[13] + fields[14]) / $(getconf CLK_TCK)))
}
# Closes the running step (printing its wall and CPU time) and opens the next.
step() {
  local cpu
  cpu=$(children_cpu)
  if [[ -n $step_name ]]; then
    local took=$((SECONDS - step_start)) used=$((cpu - step_cpu))
    echo "-- $step_name: ${took} s (CPU ${used} s)"
    step_times+=("$(printf '%6d s  %6d s CPU  %s' "$took" "$used" "$step_name")")
  fi
  step_name=${1:-}
  step_start=$SECONDS
  step_cpu=$cpu
  if [[ -n $step_name ]]; then echo "== $step_name"; fi
}
finish() {
  local status=$?
  step
  if ((pg_started)); then scripts/pg.sh stop || true; fi
  echo "== wall time per step"
  printf '%s\n' "${step_times[@]}"
  printf '%6d s  %6d s CPU  total%s\n' $((SECONDS - run_start)) "$(children_cpu)" \
    "$( ((status == 0)) || echo " (failed, status $status)")"
  exit "$status"
}
trap finish EXIT

# Runs a command with its output into the log $1, which ends with the
# command's wall time; answers the command's status.
logged() {
  local log=$1 started=$SECONDS status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  echo "-- $((SECONDS - started)) s (status $status)" >>"$log"
  return "$status"
}

# Waits for the background run $1 that `logged` into the log $2, then shows
# the log under the title $3; answers the run's status.
shown_when_done() {
  local status=0
  wait "$1" || status=$?
  echo "== $3"
  cat "$2"
  return "$status"
}

step "set-up"
scripts/setup.sh --test
export PATH="$PWD/.venv/bin:$PATH"
jobs=${MARNIVOLE_JOBS:-$(nproc)}
python=.venv/bin/python

step "PostgreSQL test server"
export MARNIVOLE_PG_STATE=build/pg-test-server.env
pg_started=1
MARNIVOLE_TEST_PG_DSN=$(scripts/pg.sh start)
export MARNIVOLE_TEST_PG_DSN

step "install the package"
scripts/install.sh -C cmake.define.MARNIVOLE_WERROR=ON

fma=OFF
if [[ $(uname -m) == x86_64 ]] && grep -qw fma /proc/cpuinfo; then fma=ON; fi
step "build the C++ unit tests under the sanitizers (FMA $fma)"
# Debug keeps assertions. The libraries are built at -O1 with
# -fexpensive-optimizations, the least optimisation at which GCC forms fused
# multiply-adds (-O0 never does); the tests themselves, which only call and
# compare, at -O0. Line tables (-g1) are all the sanitizer reports need.
cmake -S . -B build/sanitize -G Ninja -DMARNIVOLE_BUILD_TESTS=ON -DMARNIVOLE_SANITIZE=ON -DMARNIVOLE_WERROR=ON \
  -DMARNIVOLE_FMA=$fma -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -fexpensive-optimizations -g1" \
  -DMARNIVOLE_TEST_CXX_FLAGS=-O0 -DMARNIVOLE_TEST_PCH=ON >/dev/null
cmake --build build/sanitize -j "$jobs"

# The test runs wait on sockets, timers and the processes they start for
# much of their time, so two go side by side at each point (each with its
# own log, shown once both ended): the Python tests beside the
# ThreadSanitizer build, then the two C++ runs beside each other. The Python
# tests run beside no C++ test: their servers are handed a free port, which
# the client sockets of a C++ test could take before the server binds it.
step "build the C++ threaded tests under ThreadSanitizer; beside it, the Python tests"
# The browser tests render the pages with the page program of the unit-test
# build (here the sanitized one).
export MARNIVOLE_VIZ_PAGE=$PWD/build/sanitize/src/api/marnivole_viz_page
logged build/python-tests.log "$python" -m pytest -q -p no:cacheprovider tests &
python_tests=$!
# Only the concurrency executables (the *_concurrency_test.cpp files and,
# under ThreadSanitizer, every other test source that starts threads) and
# the libraries they link are built. (Under ThreadSanitizer, -O0 compiles
# the tests no faster than the build's -O1, and runs them slower.)
tsan_build=0
{
  cmake -S . -B build/tsan -G Ninja -DMARNIVOLE_BUILD_TESTS=ON -DMARNIVOLE_TSAN=ON -DMARNIVOLE_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DMARNIVOLE_TEST_PCH=ON >/dev/null &&
    cmake --build build/tsan -j "$jobs" --target marnivole_concurrency_tests
} || tsan_build=$?
python_status=0
shown_when_done "$python_tests" build/python-tests.log "the Python tests" || python_status=$?
((tsan_build == 0)) || exit "$tsan_build"
((python_status == 0)) || exit "$python_status"

step "run the C++ unit tests under the sanitizers; beside them, the threaded ones under ThreadSanitizer"
logged build/tsan-tests.log env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=error &
tsan_tests=$!
sanitized_status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" || sanitized_status=$?
tsan_status=0
shown_when_done "$tsan_tests" build/tsan-tests.log "the C++ threaded tests under ThreadSanitizer" || tsan_status=$?
((sanitized_status == 0)) || exit "$sanitized_status"
((tsan_status == 0)) || exit "$tsan_status"
