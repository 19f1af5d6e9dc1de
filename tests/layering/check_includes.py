#!/usr/bin/env python3
"""Checks the include rules of the tree; prints each breach and exits 1 if any.

  check_includes.py [<tree root>]

Rules (the README's layout section says the same):
  platform/<concern>/  its own folder and the concerns below it (and system headers):
                         text, system            nothing else
                         storage, images         system, text
                         process                 storage and what it may
                         network                 process and what it may
                         session                 storage, system, text
                         threads                 text
                         signals                 threads, storage, system, text
                       nothing lies directly in platform/
  logging/             includes logging/ and platform/
  utilities/source/    includes utilities/source/, logging/, platform/ and, of the framework,
                       only ZeltoCrashReporterFramework/ClientState.h and the public Headers/
  ZeltoCrashReporterFramework/   anything above, and minidump/
  minidump/            minidump/ and platform/
  daemon/              daemon/, delivery/ and platform/
  delivery/            delivery/, platform/ and the minidump format minidump/Format.h
  collector/           collector/ and tools/symbolicate/
  crashreporter/      crashreporter/ (its dialog), delivery/ and platform/
  logvane/             logvane/ and the scrubbing rule delivery/Scrub.h
  crashpad/client/     itself, crashpad/common/ and the header-only
                       platform/process/SpawnAttributes.h
  crashpad/handler/    crashpad/, platform/, minidump/ and the framework's Image.h,
                       ReportLayout.h and ReportName.h with utilities/source/Text.h
  crashpad/finisher/   what crashpad/handler/ may, tools/symbolicate/ and delivery/
  tools/symbolicate/   tools/symbolicate/, platform/ and the minidump format minidump/Format.h
  examples/, tests/hosts/        the public headers, spelled as a host spells them
                       ("ZeltoCrashReporter.h"); a test host also its counting allocator
Everywhere (tests, bench and fuzz included) a header of ours is spelled with quotes and from the
tree's root, and no two modules (a source with its header) include each other, directly or
through others.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))

# Folder -> what its sources may include (prefixes of paths from the root). None: no rule on
# what, only on how it is spelled.
ALLOWED = {
    # The platform layer's concerns, each on the ones below it (platform/CMakeLists.txt draws
    # them); a file directly in platform/ belongs to none and is a breach.
    "platform": [],
    "platform/text": ["platform/text/"],
    "platform/system": ["platform/system/"],
    "platform/storage": ["platform/storage/", "platform/system/", "platform/text/"],
    "platform/images": ["platform/images/", "platform/system/", "platform/text/"],
    "platform/process": ["platform/process/", "platform/storage/", "platform/system/",
                         "platform/text/"],
    "platform/network": ["platform/network/", "platform/process/", "platform/storage/",
                         "platform/system/", "platform/text/"],
    "platform/session": ["platform/session/", "platform/storage/", "platform/system/",
                         "platform/text/"],
    "platform/threads": ["platform/threads/", "platform/text/"],
    "platform/signals": ["platform/signals/", "platform/threads/", "platform/storage/",
                         "platform/system/", "platform/text/"],
    "logging": ["logging/", "platform/"],
    "utilities/source": ["utilities/source/", "logging/", "platform/",
                         "ZeltoCrashReporterFramework/ClientState.h",
                         "ZeltoCrashReporterFramework/Headers/"],
    "ZeltoCrashReporterFramework": ["ZeltoCrashReporterFramework/", "utilities/source/",
                                    "logging/", "platform/", "minidump/"],
    "minidump": ["minidump/", "platform/"],
    "daemon": ["daemon/", "delivery/", "platform/"],
    "delivery": ["delivery/", "platform/", "minidump/Format.h"],
    "collector": ["collector/", "tools/symbolicate/"],
    "crashreporter": ["crashreporter/", "delivery/", "platform/"],
    "logvane": ["logvane/", "delivery/Scrub.h"],
    "crashpad/client": ["crashpad/client/", "crashpad/common/",
                        "platform/process/SpawnAttributes.h"],
    "crashpad/common": ["crashpad/common/"],
    "crashpad/handler": ["crashpad/", "platform/", "minidump/",
                         "ZeltoCrashReporterFramework/Image.h",
                         "ZeltoCrashReporterFramework/ReportLayout.h",
                         "ZeltoCrashReporterFramework/ReportName.h", "utilities/source/Text.h"],
    "crashpad/finisher": ["crashpad/", "platform/", "minidump/", "tools/symbolicate/",
                          "delivery/", "ZeltoCrashReporterFramework/ReportName.h",
                          "utilities/source/Text.h"],
    "tools/symbolicate": ["tools/symbolicate/", "platform/", "minidump/Format.h"],
    "examples": [],
    "tests/hosts": ["tests/support/CountedAllocator.h"],
    "tests": None,
    "bench": None,
    "fuzz": None,
}
# What a host names through the public Headers folder on its include path, as an application does.
PUBLIC_HEADERS = {"ZeltoCrashReporter.h", "ZeltoCrashReporterTools.h"}
HOSTS = ("examples", "tests/hosts")
# Folders with code that is not ours to check: the consumer project stands outside the tree.
SKIPPED = ("tests/consumer/", "tests/layering/")
# Module graphs are checked among the library's folders and the programs beside it.
MODULE_FOLDERS = ("platform", "logging", "utilities/source", "ZeltoCrashReporterFramework",
                  "minidump", "daemon", "delivery", "crashreporter", "crashpad", "tools/symbolicate")

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ANGLED = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)


def folder_of(path):
    for folder in sorted(ALLOWED, key=len, reverse=True):
        if path.startswith(folder + "/"):
            return folder
    return None


def resolve(including, name):
    """The tree-relative path a quoted include names, as the compiler would find it, or None."""
    for base in (os.path.dirname(including), ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if not candidate.startswith("..") and os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def sources():
    found = []
    for folder in ALLOWED:
        for directory, dirs, files in os.walk(os.path.join(ROOT, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    path = os.path.relpath(os.path.join(directory, name), ROOT)
                    if not path.startswith(SKIPPED) and folder_of(path) == folder:
                        found.append(path)
    return sorted(found)


def cycles(edges):
    """The strongly connected groups of more than one module (Tarjan), each sorted."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph[node]):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(groups)


def main():
    breaches = []
    module_edges = set()
    for source in sources():
        with open(os.path.join(ROOT, source), encoding="utf-8") as handle:
            text = handle.read()
        folder = folder_of(source)
        allowed = ALLOWED[folder]
        if folder == "platform":
            breaches.append(f"{source}: lies directly in platform/; it belongs in the folder of its concern")
        for name in ANGLED.findall(text):
            if os.path.isfile(os.path.join(ROOT, name)):
                breaches.append(f'{source}: includes {name} of ours as <{name}>; write "{name}"')
        for name in QUOTED.findall(text):
            if folder in HOSTS and name in PUBLIC_HEADERS:
                continue
            target = resolve(source, name)
            if target is None:
                if folder in HOSTS or allowed is not None:
                    breaches.append(f'{source}: includes "{name}", which is no header of the tree')
                continue  # a test's header of another library spelled with quotes
            if allowed is not None and not any(target.startswith(p) for p in allowed):
                breaches.append(f"{source}: includes {target}, outside what {folder}/ may include")
            if name != target:
                breaches.append(f'{source}: spells "{name}" for {target}; write the path from the tree\'s root')
            if source.startswith(MODULE_FOLDERS) and target.startswith(MODULE_FOLDERS):
                mine, theirs = os.path.splitext(source)[0], os.path.splitext(target)[0]
                if mine != theirs:
                    module_edges.add((mine, theirs))
    for group in cycles(module_edges):
        if len(group) == 2:
            breaches.append(f"{group[0]} and {group[1]} include each other")
        else:
            breaches.append("include each other in a circle: " + ", ".join(group))
    for breach in breaches:
        print(breach)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
