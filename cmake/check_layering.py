"""Fails when a source file includes a header of a component it may not use.

Usage: check_layering.py SRC_DIR LAYERS_FILE

LAYERS_FILE (written by CMake at configure time) has one line per component:
its directory under SRC_DIR, then the directories it may include from (its
own and those of every component it links, directly or not). A file belongs
to the component whose directory is the longest prefix of its path; an
include "dir/name.h" names the component whose directory is the longest
prefix of "dir". Includes without a directory and includes of directories
that are no component (system and third-party headers) are not checked.

Above the stores, code needs of a database only the store operation set
(store/store_operations.h): a component of BACKEND_OPENERS includes a store
backend's headers only in the files listed there (the ones that open a
backend from its settings) and in its test files (*_test.cpp, *_testing.h),
and none of its files casts to a backend's own type (Sqlite..., Postgres...).
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# The store backends, and for each component above them the files that may
# open one (paths under SRC_DIR). The workflow domain opens none: it works on
# the store operation set that src/api hands it.
BACKENDS = ("store-sqlite", "store-postgres", "store-memory")
BACKEND_OPENERS = {
    "workflow": (),
    "api": (
        "api/application/application_service_openers.cpp",
        "api/application/sqlite_route_families_service.h",
        "api/application/sqlite_route_families_service.cpp",
        "api/application/postgres_route_families_service.h",
        "api/application/postgres_route_families_service.cpp",
        "api/auth/auth_store.cpp",
    ),
}
BACKEND_CAST = re.compile(r'\b(?:dynamic|static|reinterpret|const)_cast\s*<[^>]*\b(?:Sqlite|Postgres)\w*')


def is_test_file(relative):
    return relative.endswith("_test.cpp") or relative.endswith("_testing.h")


def backend_faults(relative, component, number, text, include):
    """The faults of one line of a file above the stores."""
    faults = []
    if include is not None and include.split("/", 1)[0] in BACKENDS and "/" in include:
        if relative not in BACKEND_OPENERS[component] and not is_test_file(relative):
            faults.append(f"src/{relative}:{number}: includes \"{include}\", but above the stores only the "
                          f"backend openers and tests of {component} may (check_layering.py BACKEND_OPENERS)")
    cast = BACKEND_CAST.search(text)
    if cast:
        faults.append(f"src/{relative}:{number}: casts to a store backend's type ({cast.group(0)}); "
                      f"use the store operation set instead")
    return faults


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
                if component in BACKEND_OPENERS:
                    faults += backend_faults(relative, component, number, text, match.group(1) if match else None)
                if not match or "/" not in match.group(1):
                    continue
                target = owner(match.group(1).rsplit("/", 1)[0], components)
                if target is not None and target not in allowed[component]:
                    faults.append(f"src/{relative}:{number}: includes \"{match.group(1)}\", but {component} "
                                  f"may include only from {', '.join(sorted(allowed[component]))}")
    for component, openers in BACKEND_OPENERS.items():
        for opener in openers:
            if not (src / opener).is_file():
                faults.append(f"src/{opener}: listed as a backend opener of {component}, but there is no such file")
    for fault in faults:
        print(fault)
    print(f"layering: {checked} files of {len(components)} components checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
