#!/usr/bin/env python3
"""Checks that the folders depend one way only.

The floors, from the bottom: base/, then the subsystems, then app/. An
#include may point down or sideways within its floor, never up; the
subsystems' includes of one another form no cycle; app/ui, the GTK shell,
includes no subsystem at all (only the composition root knows them); and no
floor includes from tests/, whose helpers are for tests only.
Prints each breach and exits 1 when there is one.
"""
import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
SUBSYSTEMS = ["school", "services", "proxy", "packet", "netplan", "vpn", "helper", "updater", "model",
              "assistant", "legacy"]
FLOOR = {"base": 0, **{name: 1 for name in SUBSYSTEMS}, "app": 2}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)


def sources(folder):
    for path in sorted((TOP / folder).rglob("*")):
        if path.suffix in (".h", ".cpp", ".c", ".cc", ".hpp") and "node_modules" not in path.parts:
            yield path


def main():
    breaches = []
    edges = {name: set() for name in SUBSYSTEMS}
    for folder, floor in FLOOR.items():
        for path in sources(folder):
            text = path.read_text(errors="replace")
            relative = path.relative_to(TOP)
            in_shell = relative.parts[:2] == ("app", "ui")
            for target in INCLUDE.findall(text):
                if target == "tests":
                    breaches.append(f"{relative} includes tests/, which only tests, benchmarks and fuzz targets may")
                if target not in FLOOR or target == folder:
                    continue
                if FLOOR[target] > floor:
                    breaches.append(f"{relative} includes {target}/, a floor above it")
                if in_shell and target in SUBSYSTEMS:
                    breaches.append(f"{relative} (the GTK shell) includes the subsystem {target}/")
                if folder in edges and target in edges:
                    edges[folder].add(target)

    # A cycle among the subsystems, found by depth-first search.
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(edges[node]):
            if state.get(nxt) == "open":
                cycle = trail[trail.index(nxt):] + [nxt]
                breaches.append("the subsystems include each other in a cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for name in SUBSYSTEMS:
        if name not in state:
            visit(name, [name])

    for breach in breaches:
        print("layers: " + breach)
    if not breaches:
        print("layers: base -> subsystems -> app, one way")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
