#!/usr/bin/env python3
"""Checks the shape of the C++ sources without compiling them; exits 1 naming every breach.

  * No include circle between modules. A module is a header with its implementation and its private
    companions (tcpinterface.h, tcpinterface.cpp; deviceregistry.h, deviceregistrypriv.h). A few
    libfenlo components still reach the application object for events and settings: they are listed
    below, and the list may only shrink.
  * The application (libfenlo/src/application.h) is included by libfenlo and the program alone: the
    logging engine, fenloctl and the pull applications are handed what they need.
  * No test of the operating system (_WIN32, __linux__, ...) outside the platform folders: what
    differs sits behind one header per concern with an implementation per platform.

    tools/includegraph.py [REPOSITORY]
"""

import collections
import os
import re
import sys

SOURCE_DIRS = ["libfenlo/src", "lodrin/src", "src", "cli", "pullapps", "tests/support"]
# Everything with C++ in it, for the operating-system tests.
CONDITIONAL_DIRS = SOURCE_DIRS + ["libfenlo/tests", "lodrin/tests", "bench", "fuzz"]
EXTENSIONS = (".h", ".hpp", ".cpp")

# libfenlo components that still reach the application object: each closes a circle through it.
KNOWN_APPLICATION_CIRCLE = {
    "libfenlo/src/apiclient",
    "libfenlo/src/apiclientrequesthandler",
    "libfenlo/src/application",
    "libfenlo/src/commandclient",
    "libfenlo/src/devicewebsrvhandler",
    # Its handler derives from the device page's, which reads the application for the page.
    "libfenlo/src/metrics",
    "libfenlo/src/mosquittoclient",
    "libfenlo/src/openvpnmanifacemon",
    "libfenlo/src/openvpnmon",
    "libfenlo/src/stunnelmon",
    "libfenlo/src/webserver",
}

APPLICATION_HEADER = "libfenlo/src/application.h"
APPLICATION_USERS = ("libfenlo/src/", "src/")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
OS_MACRO = re.compile(r"\b(_WIN32|_WIN64|WIN32|__linux__|__linux|__unix__|__unix|__APPLE__|__FreeBSD__)\b")
PREPROCESSOR = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b")


def source_files(root, dirs):
    for top in dirs:
        for folder, subfolders, names in os.walk(os.path.join(root, top)):
            subfolders[:] = sorted(d for d in subfolders if not d.startswith(("build", ".")))
            for name in sorted(names):
                if name.endswith(EXTENSIONS):
                    yield os.path.relpath(os.path.join(folder, name), root)


def module_of(path):
    folder, name = os.path.split(path)
    stem = name.split(".")[0]
    if stem.endswith("priv") and len(stem) > 4:
        stem = stem[: -len("priv")]
    return os.path.join(folder, stem)


def resolve(root, including, target, by_name):
    """The project file an include names: beside the including file, below a source root, or (for
    the platform headers chosen by the build) any file of that name."""
    candidates = [os.path.join(os.path.dirname(including), target)]
    candidates += [os.path.join(top, target) for top in SOURCE_DIRS]
    candidates += [os.path.join(top, "src", target) for top in ("libfenlo", "lodrin")]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return [candidate]
    return by_name.get(os.path.basename(target), [])


def include_graph(root):
    files = list(source_files(root, SOURCE_DIRS))
    by_name = collections.defaultdict(list)
    for path in files:
        by_name[os.path.basename(path)].append(path)
    includes = collections.defaultdict(set)
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for line in source:
                match = INCLUDE.match(line)
                if match:
                    includes[path].update(resolve(root, path, match.group(1), by_name))
    return files, includes


def circles(graph):
    """Strongly connected sets of more than one node (Tarjan, without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph.get(successor, ())))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return found


def check_circles(files, includes):
    problems = []
    modules = collections.defaultdict(set)
    for path in files:
        for target in includes[path]:
            if module_of(target) != module_of(path):
                modules[module_of(path)].add(module_of(target))
    in_circles = set()
    for members in circles(modules):
        in_circles.update(members)
        unknown = [m for m in members if m not in KNOWN_APPLICATION_CIRCLE]
        if unknown:
            problems.append("include circle: " + " -> ".join(members) + " (new: " + ", ".join(unknown) + ")")
    for module in sorted(KNOWN_APPLICATION_CIRCLE - in_circles):
        problems.append(module + " is in no circle any more: take it off the list in " + __file__)
    return problems


def check_application_users(files, includes):
    return [
        path + " includes the application; hand it what it needs instead"
        for path in files
        if APPLICATION_HEADER in includes[path] and not path.startswith(APPLICATION_USERS)
    ]


def check_conditionals(root):
    problems = []
    for path in source_files(root, CONDITIONAL_DIRS):
        if "/platform/" in "/" + path:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                if PREPROCESSOR.match(line) and OS_MACRO.search(line):
                    problems.append("%s:%d: operating-system test outside a platform folder: %s"
                                    % (path, number, line.strip()))
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    files, includes = include_graph(root)
    problems = check_circles(files, includes)
    problems += check_application_users(files, includes)
    problems += check_conditionals(root)
    for problem in problems:
        print(problem)
    print("%d files checked, %d problems" % (len(files), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
