#!/usr/bin/env python3
"""The include graph of src/: a module is a header and its source file. Reports
cycles between modules and dependencies that run from a lower layer up to a higher
one. Exit 1 when there is a cycle or more upward dependencies than allowed."""
import os, re, sys

LAYERS = ["core", "audit", "net", "watchdog", "request", "ui"]

def layer_of(module):
    top = module.split("/")[0]
    if module.startswith("ui/qt/"): return len(LAYERS)
    if module == "main": return len(LAYERS) + 1
    return LAYERS.index(top) if top in LAYERS else len(LAYERS) + 1

def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "src"
    allowed = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    graph = {}
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp")): continue
            path = os.path.join(root, name)
            module = os.path.splitext(os.path.relpath(path, src))[0]
            graph.setdefault(module, set())
            for line in open(path, encoding="utf-8", errors="replace"):
                m = re.match(r'\s*#\s*include\s+"([^"]+)\.h"', line)
                if m and m.group(1) != module: graph[module].add(m.group(1))
    upward = [(a, b) for a in graph for b in graph[a] if b in graph and layer_of(b) > layer_of(a)]
    # Strongly connected components (Tarjan).
    index, low, stack, on, comps, n = {}, {}, [], set(), [], [0]
    def visit(v):
        index[v] = low[v] = n[0]; n[0] += 1; stack.append(v); on.add(v)
        for w in graph.get(v, ()):
            if w not in graph: continue
            if w not in index: visit(w); low[v] = min(low[v], low[w])
            elif w in on: low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on.discard(w); comp.append(w)
                if w == v: break
            if len(comp) > 1: comps.append(sorted(comp))
    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index: visit(v)
    for c in comps: print("cycle: " + " <-> ".join(c))
    for a, b in sorted(upward): print(f"upward: {a} -> {b}")
    print(f"{len(graph)} modules, {len(comps)} cycles, {len(upward)} upward (at most {allowed})")
    return 1 if comps or len(upward) > allowed else 0

sys.exit(main())
