#!/usr/bin/env bash
# Builds the native core and installs the package into .venv, saying what it
# does: the first build compiles the whole core and takes minutes; the build
# directory (build/ under the checkout) keeps later builds to what changed.
# Of the build's output it shows the build backend's phases and one line per
# tenth of the compile steps done; all of it goes to build/install.log, whose
# last lines are shown when the install fails. It writes on standard error
# only: standard output stays the caller's (run.sh's start line).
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

echo "install: building the native core and installing the package into .venv" \
  "(the first build takes several minutes; later ones rebuild only what changed)"
if ! .venv/bin/python -m pip install -v --no-build-isolation "$@" . 2>&1 | tee "$log" | progress; then
  echo "install: failed; the last lines of $log:"
  tail -n 40 "$log"
  exit 1
fi
echo "install: done in $((SECONDS - start)) s"
