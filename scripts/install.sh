#!/usr/bin/env bash
# Builds the native core and installs the package into .venv, saying what it
# does: the first build compiles the whole core and takes minutes; the build
# directory (build/ under the checkout) keeps later builds to what changed.
# Of the build's output it shows the build backend's phases and one line per
# tenth of the compile steps done; all of it goes to build/install.log, whose
# last lines are shown when the install fails. Stopped by Ctrl-C or SIGTERM,
# it says so in one line and exits with status 130 (run.sh then exits 0, as
# a stopped server does). It writes on standard error only: standard output
# stays the caller's (run.sh's start line).
#
#   scripts/install.sh [pip install options...]
#
# scripts/setup.sh must have made .venv (run.sh and test.sh run it first).
set -euo pipefail
cd "$(dirname "$0")/.."
exec >&2

log=build/install.log
mkdir -p build
start=$SECONDS

# Reads the verbose build output and prints the few lines worth seeing.
progress() {
  local line shown=0 done total tenth
  while IFS= read -r line; do
    if [[ $line =~ ^[[:space:]]*\[([0-9]+)/([0-9]+)\][[:space:]] ]]; then
      done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      tenth=$((done * 10 / total))
      if ((tenth > shown)); then
        shown=$tenth
        echo "install: compiled $done of $total steps ($((SECONDS - start)) s)"
      fi
    elif [[ $line =~ ^[[:space:]]*\*\*\*[[:space:]]+(.*)$ ]]; then
      echo "install: ${BASH_REMATCH[1]}"
    fi
  done
}

# Ctrl-C (SIGINT to the whole foreground group) or SIGTERM stops the build:
# that is no failure, and the script says so once the build has ended.
stopped=0
trap 'stopped=1' INT TERM

echo "install: building the native core and installing the package into .venv" \
  "(the first build takes several minutes; later ones rebuild only what changed)"
status=0
# In a subshell whose own standard error is dropped: bash's word for a
# part of the pipeline that a signal ended ("Terminated") is not the
# user's news, the stop is said below. The build's output goes to the log.
(
  trap 'exit 130' INT TERM
  .venv/bin/python -m pip install -v --no-build-isolation "$@" . 2>&1 | tee "$log" | progress
) 2>/dev/null || status=$?
if ((stopped)); then
  echo "install: stopped after $((SECONDS - start)) s, nothing installed; the next install goes on from what was built"
  exit 130
fi
if ((status)); then
  echo "install: failed; the last lines of $log:"
  tail -n 40 "$log"
  exit 1
fi
echo "install: done in $((SECONDS - start)) s"
