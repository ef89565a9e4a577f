#!/usr/bin/env python3
"""Checks the #include lines of the token's sources against its layers.

The token's folders are layers, each allowed to include only the layers below
it: objects/ < token/ < operations/ < the folder itself (the entry points). A
source file and the header of the same name count as one unit. The check fails
on an include from a lower layer into a higher one and on any loop of includes
between units.

  layering_check.py PKCS11_DIR   check a source tree
  layering_check.py --self-test  show that both kinds of fault are caught
"""

import os
import re
import sys
import tempfile

LAYERS = ["objects", "token", "operations"]  # bottom first; the top folder ranks above all
TOP = len(LAYERS)
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(unit):
    head = unit.split("/", 1)[0]
    return LAYERS.index(head) if "/" in unit and head in LAYERS else TOP


def layer_name(unit):
    r = rank(unit)
    return LAYERS[r] if r < TOP else "the entry points"


def read_units(root):
    """Returns {unit: {included unit: first including file}} for the tree below root."""
    edges = {}
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            unit = os.path.splitext(relative)[0]
            targets = edges.setdefault(unit, {})
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            for included in INCLUDE.findall(text):
                # Resolved as the compiler does: beside the file first, then from the top folder.
                for base in (folder, root):
                    candidate = os.path.normpath(os.path.join(base, included))
                    if os.path.isfile(candidate) and candidate.startswith(os.path.abspath(root) + os.sep):
                        target = os.path.splitext(os.path.relpath(candidate, root).replace(os.sep, "/"))[0]
                        if target != unit:
                            targets.setdefault(target, relative)
                        break
    return edges


def upward_includes(edges):
    faults = []
    for unit, targets in sorted(edges.items()):
        for target, where in sorted(targets.items()):
            if rank(target) > rank(unit):
                faults.append("%s includes %s: %s may not use %s"
                              % (where, target, layer_name(unit), layer_name(target)))
    return faults


def loops(edges):
    """Strongly connected components of more than one unit (Tarjan, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            unit, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, {})))))
                elif child in on_stack:
                    low[unit] = min(low[unit], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[unit])
            if low[unit] == index[unit]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == unit:
                        break
                if len(component) > 1:
                    found.append("include loop: " + " <-> ".join(sorted(component)))
    return found


def check(root):
    edges = read_units(root)
    return upward_includes(edges) + loops(edges)


def self_test():
    trees = {
        "a loop": {"objects/a.h": '#include "objects/b.h"\n', "objects/b.cpp": '#include "objects/a.h"\n',
                   "objects/b.h": ""},
        "an upward include": {"objects/a.cpp": '#include "token/b.h"\n', "token/b.h": ""},
        "a loop through a sibling include": {"token/a.h": '#include "b.h"\n', "token/b.h": '#include "a.h"\n'},
    }
    clean = {"objects/a.h": "", "objects/a.cpp": '#include "objects/a.h"\n#include "pkcs11/pkcs11.h"\n',
             "token/b.cpp": '#include "objects/a.h"\n', "library.cpp": '#include "token/b.h"\n', "token/b.h": ""}
    failed = False
    for what, files in list(trees.items()) + [("nothing", clean)]:
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                    out.write(text)
            faults = check(root)
        if (what == "nothing") != (not faults):
            print("self-test: a tree with %s gave %s" % (what, faults or "no fault"))
            failed = True
    return 1 if failed else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print(__doc__)
        return 2
    faults = check(os.path.abspath(argv[1]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
