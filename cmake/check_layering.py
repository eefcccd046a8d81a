"""Fails when a source file includes a header of a component it may not use.

Usage: check_layering.py SRC_DIR LAYERS_FILE

LAYERS_FILE (written by CMake at configure time) has one line per component:
its directory under SRC_DIR, then the directories it may include from (its
own and those of every component it links, directly or not). A file belongs
to the component whose directory is the longest prefix of its path; an
include "dir/name.h" names the component whose directory is the longest
prefix of "dir". Includes without a directory and includes of directories
that are no component (system and third-party headers) are not checked.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def owner(path, components):
    best = None
    for component in components:
        if path == component or path.startswith(component + "/"):
            if best is None or len(component) > len(best):
                best = component
    return best


def main():
    src = pathlib.Path(sys.argv[1])
    allowed = {}
    for line in pathlib.Path(sys.argv[2]).read_text().splitlines():
        parts = line.split()
        if parts:
            allowed[parts[0]] = set(parts[1:])
    components = list(allowed)
    faults = []
    checked = 0
    for component in components:
        for file in sorted((src / component).rglob("*")):
            if file.suffix not in (".h", ".cpp") or not file.is_file():
                continue
            relative = file.relative_to(src).as_posix()
            if owner(relative, components) != component:
                continue  # a file of a component nested in this one
            checked += 1
            for number, text in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(text)
                if not match or "/" not in match.group(1):
                    continue
                target = owner(match.group(1).rsplit("/", 1)[0], components)
                if target is not None and target not in allowed[component]:
                    faults.append(f"src/{relative}:{number}: includes \"{match.group(1)}\", but {component} "
                                  f"may include only from {', '.join(sorted(allowed[component]))}")
    for fault in faults:
        print(fault)
    print(f"layering: {checked} files of {len(components)} components checked, {len(faults)} upward includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
