#!/usr/bin/env python3
"""Fails on an #include against the direction of the components.

    scripts/check_includes.py [ROOT]

Reads every C++ file below ROOT (default: the checkout this script is in),
places each file and each header it includes in a component, and reports
every include of a component that the including one may not depend on, as
"file:line: A includes B (header)". Exits 1 when there is one, 0 otherwise.

The direction, lowest first:

    common -> platform -> lumo -> zendra -> context -> app -> bench

A component may include itself and everything lower. Inside zendra and app
the areas (folders under src/, headers under include/<component>/<area>/;
a few of zendra's lie at include/zendra/<name>.hpp) have their own
allowed dependencies, the tables ZENDRA_AREAS and APP_AREAS below; an area
may also include whatever its allowed areas may (the tables are closed over
transitively) and every lower component. A component's test helpers live in
its `testing/` folder (the area "testing"); a test of any area (a file
named *_test.cpp, *_fuzz.cpp or a test-support header) may include them.

An include is resolved as the compiler would: beside the including file,
then under each component's include/ folder, then (for the private include
folders a CMake target adds) as the tail of a path anywhere in the tree. When
the tail matches several files, the include is refused only if none of them
is allowed. A header that resolves to no file of the tree (system and
generated headers) is not checked.
"""

import os
import re
import sys

# Lowest first; each may include every component before it.
LAYERS = ["common", "platform", "lumo", "zendra", "context", "app", "bench"]

# zendra's areas: what each may include besides itself. The queue and the
# MLLP server know nothing of each other; `intake` is where they meet. The
# memory budget of large messages lies below both intakes and delivery, so
# the workers and the folder intake include nothing of the server.
ZENDRA_AREAS = {
    "runtime": [],
    "config": [],
    "metrics": [],
    "parser": [],
    "memory": [],
    "queue": ["config", "parser", "memory"],
    "server": ["config", "parser", "runtime", "metrics", "memory"],
    "intake": ["queue", "server"],
    "worker": ["queue", "runtime", "metrics", "memory"],
    "watcher": ["queue", "runtime", "metrics", "memory"],
    "api": ["queue", "runtime", "metrics", "memory"],
    # The test helpers (zendra_testing), and the cross-area tests.
    "testing": ["intake", "worker", "watcher", "api"],
    "tests": ["testing"],
}

# app's areas, hosting lowest and the desktop shell on top.
APP_AREAS = {
    "hosting": [],
    "commands": ["hosting"],
    "updater": ["hosting"],
    "menus": ["commands", "updater"],
    "tray": ["menus"],
    "shell": ["commands", "updater", "menus", "tray"],
    # The test helpers (app_testing).
    "testing": ["hosting", "updater"],
}

# zendra's public headers outside an area folder.
ZENDRA_HEADERS = {"config": "config", "memory": "memory", "metrics": "metrics", "runtime": "runtime"}

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".hh", ".ipp")
SKIPPED_FOLDERS = {"build", "node_modules", "dist"}
TEST_FILE = re.compile(r"(_test|_fuzz|_test_support|_test_helper)\.(cpp|hpp)$|^test_support\.hpp$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


class Unplaced(Exception):
    """A file of a component that no table places."""


def closure(areas):
    """Each area with everything it may include, itself included."""
    result = {}

    def reach(area, seen):
        if area in seen:
            return
        seen.add(area)
        for lower in areas[area]:
            reach(lower, seen)

    for area in areas:
        seen = set()
        reach(area, seen)
        result[area] = seen
    return result


ZENDRA_REACH = closure(ZENDRA_AREAS)
APP_REACH = closure(APP_AREAS)


def place(rel):
    """The component of a file, as (layer, area or None); None outside every component."""
    parts = rel.split("/")
    layer = parts[0]
    if layer not in LAYERS or len(parts) < 2:
        return None
    if layer == "zendra":
        area = zendra_area(parts)
        if area not in ZENDRA_AREAS:
            raise Unplaced(f"{rel}: zendra area '{area}' has no place in the include direction")
        return layer, area
    if layer == "app":
        area = app_area(parts)
        if area not in APP_AREAS:
            raise Unplaced(f"{rel}: app area '{area}' has no place in the include direction")
        return layer, area
    return layer, None


def zendra_area(parts):
    if parts[1] == "testing":
        return "testing"
    if parts[1] == "include" and len(parts) >= 4:
        if len(parts) == 4:  # zendra/include/zendra/<name>.hpp
            name = os.path.splitext(parts[3])[0]
            return ZENDRA_HEADERS.get(name, name)
        return parts[3]
    if parts[1] == "src" and len(parts) >= 4:
        return parts[2]
    if parts[1] == "tests":
        return "tests"
    return "/".join(parts[1:])


def app_area(parts):
    # Every public header of app is in its area's folder
    # (app/include/app/<area>/<name>.hpp); one beside the areas has no place.
    if parts[1] == "testing":
        return "testing"
    if parts[1] == "include" and len(parts) >= 5:
        return parts[3]
    if parts[1] == "src" and len(parts) >= 4:
        return parts[2]
    return "/".join(parts[1:])


def is_test(rel):
    """Tests and their helpers may also include their component's testing library."""
    return TEST_FILE.search(os.path.basename(rel)) is not None


def allowed(source, target, test=False):
    """Whether a file of `source` (a test when `test`) may include one of `target`."""
    if source == target:
        return True
    if test and source[0] == target[0] and target[1] == "testing":
        return True
    s_layer, s_area = source
    t_layer, t_area = target
    s_rank, t_rank = LAYERS.index(s_layer), LAYERS.index(t_layer)
    if s_rank != t_rank:
        return t_rank < s_rank
    reach = ZENDRA_REACH if s_layer == "zendra" else APP_REACH if s_layer == "app" else None
    return reach is None or t_area in reach[s_area]


def name(component):
    layer, area = component
    return layer if area is None else f"{layer}.{area}"


def source_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders
                               if not d.startswith(".") and d not in SKIPPED_FOLDERS and not d.startswith("build"))
        for file in sorted(files):
            if file.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, file), root).replace(os.sep, "/")


def resolve(root, rel, header, quoted, by_tail, files):
    """The tree files that `#include header` in `rel` may name."""
    if quoted:
        beside = os.path.normpath(os.path.join(os.path.dirname(rel), header)).replace(os.sep, "/")
        if beside in files:
            return [beside]
    public = [f"{layer}/include/{header}" for layer in LAYERS if f"{layer}/include/{header}" in files]
    if public:
        return public
    return by_tail.get(os.path.normpath(header).replace(os.sep, "/").lstrip("./"), [])


def tails_of(files):
    """Every file under each trailing part of its path, for private include folders."""
    by_tail = {}
    for file in files:
        parts = file.split("/")
        for i in range(1, len(parts)):
            by_tail.setdefault("/".join(parts[i:]), []).append(file)
    return by_tail


def check(root):
    """The findings: (text of each include against the direction, count of files read)."""
    files = list(source_files(root))
    known = set(files)
    by_tail = tails_of(files)
    findings = []
    for rel in files:
        try:
            source = place(rel)
        except Unplaced as e:
            findings.append(str(e))
            continue
        if source is None:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, header = match.group(1) == '"', match.group(2).strip()
            targets = []
            for candidate in resolve(root, rel, header, quoted, by_tail, known):
                try:
                    placed = place(candidate)
                except Unplaced as e:
                    findings.append(f"{rel}:{number}: includes {header}, but {e}")
                    targets = []
                    break
                if placed is not None:
                    targets.append(placed)
            if targets and not any(allowed(source, t, is_test(rel)) for t in targets):
                wrong = ", ".join(sorted({name(t) for t in targets}))
                findings.append(f"{rel}:{number}: {name(source)} includes {wrong} ({header}), against the direction")
    return findings, len(files)


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    findings, count = check(root)
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} include(s) against the direction in {count} files "
              "(the direction is written down in scripts/check_includes.py and README.md)")
        return 1
    print(f"{count} files read, no include against the direction")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
