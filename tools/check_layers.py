"""Check the driver package's shape: every import runs down the layers

    cli -> heads, studies, viz -> io -> solve -> model -> _util

(a module imports from its own subpackage or from a lower layer), no
module imports another module's private names, no module reads another
object's private attributes, and no two modules import each other, directly
or through others.  Prints each violation and exits with status 1 if there
is any.

    python tools/check_layers.py [python/coilfield]
"""

from __future__ import annotations

import ast
import pathlib
import sys

PACKAGE = "coilfield"
# Lower number, lower layer. Subpackages of one rank must not import each other.
RANKS = {"_util": 0, "model": 1, "solve": 2, "io": 3, "heads": 4, "studies": 4, "viz": 4, "cli": 5}
# The native modules, importable from every layer: the extension modules
# (_<name>_ext) and the host build's test controls.
NATIVE_TEST_CONTROLS = "_simt_testing"


def is_native(leaf: str) -> bool:
    return leaf == NATIVE_TEST_CONTROLS or (leaf.startswith("_") and leaf.endswith("_ext"))
# Modules outside the layers: the public facade and the entry point.
FACADE = {PACKAGE, f"{PACKAGE}.__main__"}


def module_name(root: pathlib.Path, path: pathlib.Path) -> str:
    parts = [PACKAGE, *path.relative_to(root).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def package_of(module: str, is_package: bool) -> str:
    return module if is_package else module.rpartition(".")[0]


def layer(module: str):
    parts = module.split(".")
    return parts[1] if len(parts) > 1 and parts[1] in RANKS else None


def imports(tree: ast.AST, module: str, is_package: bool):
    """(line, imported module, names imported from it) for every import, at any depth."""
    here = package_of(module, is_package)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield node.lineno, alias.name, []
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = here.split(".")
                base = base[: len(base) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module
            yield node.lineno, target, [a.name for a in node.names]


def check(root: pathlib.Path) -> list:
    modules = {}
    for path in sorted(root.rglob("*.py")):
        name = module_name(root, path)
        modules[name] = (path, path.name == "__init__.py")
    problems, edges = [], {}
    for name, (path, is_package) in modules.items():
        tree = ast.parse(path.read_text(), str(path))
        where = path.as_posix()
        own = layer(name)
        for line, target, names in imports(tree, name, is_package):
            if target != PACKAGE and not target.startswith(PACKAGE + "."):
                continue
            # "from pkg import sub" imports the module pkg.sub
            targets = [f"{target}.{n}" if f"{target}.{n}" in modules or is_native(n) else target for n in names] \
                or [target]
            for t, n in zip(targets, names or [None]):
                leaf = t.rpartition(".")[2]
                if is_native(leaf) or (t == PACKAGE and n is not None and is_native(n)):
                    continue
                if n is not None and n.startswith("_") and not n.startswith("__") and t == target \
                        and t != name:
                    problems.append(f"{where}:{line}: imports the private name {n} of {t}")
                if name in FACADE:
                    continue
                if t in FACADE:
                    problems.append(f"{where}:{line}: imports {t}, the package's facade; import the module "
                                    "that defines the name")
                    continue
                to = layer(t)
                if own is not None and to is not None and to != own and RANKS[to] >= RANKS[own]:
                    problems.append(f"{where}:{line}: {own} imports {to} ({t}), against the layers "
                                    "cli -> heads, studies, viz -> io -> solve -> model -> _util")
                if t in modules and t != name:
                    edges.setdefault(name, set()).add(t)
        own_attributes = private_attributes(tree)
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__") \
                    and isinstance(node.value, ast.Name) and node.value.id not in ("self", "cls") \
                    and node.attr not in own_attributes:
                problems.append(f"{where}:{node.lineno}: reads the private attribute {node.attr} of "
                                f"{node.value.id}")
    problems += [f"import circle: {' -> '.join(c + [c[0]])}" for c in cycles(edges)]
    return problems


def private_attributes(tree: ast.AST) -> set:
    """The private attributes that the classes of a module define (methods,
    slots, ``self._x = ...``): the module's own, which it may use on any
    object of its classes."""
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name.startswith("_"):
            out.add(node.name)
        elif isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "self" \
                and isinstance(node.ctx, ast.Store):
            out.add(node.attr)
    return out


def cycles(edges: dict) -> list:
    """The strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10_000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main(argv) -> int:
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).parents[1] / "python" / PACKAGE)
    problems = check(root)
    for p in problems:
        print(p)
    print(f"{len(problems)} problem(s) in the layers of {root}" if problems else f"layers of {root}: sound")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
