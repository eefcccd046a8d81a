"""The import graph of bench/: no circle, so that each bench file can be read
and changed without the others, and the server benches' harness
(bench/server_harness) below the bench files, importing none of them.

Modules are named as the benches import them, with bench/ on the path
(`run`, `server_harness.clients`); every import counts, a function's own
included, and importing a package's module runs the package's __init__
first."""

import ast
import pathlib

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"


def bench_modules():
    """{module name: path} of bench/'s Python files."""
    found = {}
    for path in BENCH.rglob("*.py"):
        parts = path.relative_to(BENCH).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(parts)] = path
    return found


def imported(name, path, modules):
    """The modules of bench/ that the module `name` (at `path`) imports."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    targets = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                above = package.split(".")[:len(package.split(".")) - (node.level - 1)] if package else []
                base = ".".join(part for part in (*above, base) if part)
            targets.update(f"{base}.{alias.name}" for alias in node.names)
            targets.add(base)
    found = set()
    for target in targets:
        parts = target.split(".")
        # `a.b.c` imports `a`, `a.b` and `a.b.c`, where they are modules of bench/.
        found.update(".".join(parts[:end]) for end in range(1, len(parts) + 1) if ".".join(parts[:end]) in modules)
    found.discard(name)
    return found


def first_circle(graph):
    """A circle of `graph` (module: the modules it imports) as the list of
    its modules, the first one again at its end; None without one."""
    state = {}  # module: "open" while its imports are walked, then "done"

    def walk(module, trail):
        state[module] = "open"
        for other in sorted(graph[module]):
            if state.get(other) == "open":
                return trail[trail.index(other):] + [other]
            if other not in state and (circle := walk(other, trail + [other])):
                return circle
        state[module] = "done"
        return None

    for module in sorted(graph):
        if module not in state and (circle := walk(module, [module])):
            return circle
    return None


def test_bench_imports_have_no_circle_and_the_harness_imports_no_bench():
    modules = bench_modules()
    graph = {name: imported(name, path, modules) for name, path in modules.items()}
    # The walk sees what the benches import, a function's own import included.
    assert "server_harness.clients" in graph["bench_server_memory"]
    assert "server_harness" in graph["bench_server_memory"]
    assert first_circle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]

    assert first_circle(graph) is None, " -> ".join(first_circle(graph))
    harness = {name for name in graph if name.split(".")[0] == "server_harness"}
    reached = set().union(*(graph[name] for name in harness)) - harness
    assert not {name for name in reached if name.startswith(("bench_", "fairness_"))}, reached
