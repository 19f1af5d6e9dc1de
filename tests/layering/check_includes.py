#!/usr/bin/env python3
"""Checks the include rules of the source folders; prints each breach and exits 1 if any.

Rules (the README's layout section says the same):
  platform/            includes only platform/ (and system headers)
  logging/             includes logging/ and platform/
  utilities/source/    includes utilities/source/, logging/, platform/ and, of the framework,
                       only ZeltoCrashReporterFramework/ClientState.h and the public Headers/
  ZeltoCrashReporterFramework/   anything above
No two modules (a source and its header) include each other.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
FOLDERS = ["platform", "logging", "utilities/source", "ZeltoCrashReporterFramework"]
ALLOWED = {
    "platform": ["platform/"],
    "logging": ["logging/", "platform/"],
    "utilities/source": ["utilities/source/", "logging/", "platform/",
                         "ZeltoCrashReporterFramework/ClientState.h",
                         "ZeltoCrashReporterFramework/Headers/"],
    "ZeltoCrashReporterFramework": ["ZeltoCrashReporterFramework/", "utilities/source/",
                                    "logging/", "platform/"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    for folder in sorted(FOLDERS, key=len, reverse=True):
        if path.startswith(folder + "/"):
            return folder
    return None


def resolve(including, name):
    """The tree-relative path a quoted include names, as the compiler would find it."""
    for base in (os.path.dirname(including), ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def main():
    sources = []
    for folder in FOLDERS:
        for directory, _, files in os.walk(os.path.join(ROOT, folder)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    sources.append(os.path.relpath(os.path.join(directory, name), ROOT))
    breaches = []
    module_edges = set()
    for source in sorted(sources):
        with open(os.path.join(ROOT, source), encoding="utf-8") as handle:
            text = handle.read()
        folder = folder_of(source)
        for name in INCLUDE.findall(text):
            target = resolve(source, name)
            if target is None:
                continue  # a system or third-party header spelled with quotes
            if not any(target.startswith(prefix) for prefix in ALLOWED[folder]):
                breaches.append(f"{source}: includes {target}, outside what {folder}/ may include")
            if name != target:
                breaches.append(f'{source}: spells "{name}" for {target}; write the path from the tree\'s root')
            mine, theirs = os.path.splitext(source)[0], os.path.splitext(target)[0]
            if mine != theirs:
                module_edges.add((mine, theirs))
    for mine, theirs in sorted(module_edges):
        if mine < theirs and (theirs, mine) in module_edges:
            breaches.append(f"{mine} and {theirs} include each other")
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
