#!/usr/bin/env python3
"""The include checker against small trees, each breaking one rule: it must name the breach and
fail, and pass a tree that keeps the rules."""
import os
import subprocess
import sys
import tempfile

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

# A tree that keeps every rule; each case below adds or replaces files in it.
CLEAN = {
    "platform/storage/Files.h": "#pragma once\n",
    "platform/storage/Files.cpp": '#include "platform/storage/Files.h"\n#include "platform/text/Utf8.h"\n'
                                  "#include <unistd.h>\n",
    "platform/text/Utf8.h": "#pragma once\n",
    "logging/Log.cpp": '#include "logging/Log.h"\n#include "platform/storage/Files.h"\n',
    "logging/Log.h": "#pragma once\n",
    "utilities/source/Link.cpp": '#include "ZeltoCrashReporterFramework/ClientState.h"\n',
    "ZeltoCrashReporterFramework/ClientState.h": "#pragma once\n",
    "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h": "#pragma once\n",
    "ZeltoCrashReporterFramework/Core.cpp": '#include "utilities/source/Link.h"\n',
    "utilities/source/Link.h": "#pragma once\n",
    "tests/hosts/host.cpp": '#include "ZeltoCrashReporter.h"\n',
}

CASES = [
    ("a platform source includes the public header",
     {"platform/threads/Threads.cpp":
          '#include "ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h"\n'},
     "platform/threads/Threads.cpp: includes ZeltoCrashReporterFramework/Headers/ZeltoCrashReporter.h, "
     "outside what platform/threads/ may include"),
    ("a platform header includes the logger",
     {"platform/threads/Stack.h": '#include "logging/Log.h"\n'},
     "platform/threads/Stack.h: includes logging/Log.h, outside what platform/threads/ may include"),
    ("a concern of the platform includes one above it",
     {"platform/text/Utf8.cpp": '#include "platform/storage/Files.h"\n'},
     "platform/text/Utf8.cpp: includes platform/storage/Files.h, outside what platform/text/ may "
     "include"),
    ("a platform module lies in no concern's folder",
     {"platform/Loose.h": "#pragma once\n"},
     "platform/Loose.h: lies directly in platform/"),
    ("a platform source reaches out by a relative path",
     {"platform/storage/Up.cpp": '#include "../../logging/Log.h"\n'},
     "platform/storage/Up.cpp: includes logging/Log.h, outside what platform/storage/ may include"),
    ("a platform source names ours in angle brackets",
     {"platform/storage/Angle.cpp": "#include <logging/Log.h>\n"},
     "platform/storage/Angle.cpp: includes logging/Log.h of ours as <logging/Log.h>"),
    ("utilities include the framework beyond its narrow header",
     {"utilities/source/Link.cpp": '#include "ZeltoCrashReporterFramework/Core.h"\n',
      "ZeltoCrashReporterFramework/Core.h": "#pragma once\n"},
     "utilities/source/Link.cpp: includes ZeltoCrashReporterFramework/Core.h, outside what "
     "utilities/source/ may include"),
    ("two modules include each other",
     {"ZeltoCrashReporterFramework/Report.h": '#include "ZeltoCrashReporterFramework/Trace.h"\n',
      "ZeltoCrashReporterFramework/Trace.cpp": '#include "ZeltoCrashReporterFramework/Report.h"\n',
      "ZeltoCrashReporterFramework/Trace.h": "#pragma once\n"},
     "ZeltoCrashReporterFramework/Report and ZeltoCrashReporterFramework/Trace include each other"),
    ("three modules include each other in a circle",
     {"logging/A.h": '#include "logging/B.h"\n', "logging/B.h": '#include "logging/C.h"\n',
      "logging/C.h": "#pragma once\n", "logging/C.cpp": '#include "logging/A.h"\n'},
     "include each other in a circle: logging/A, logging/B, logging/C"),
    ("a header spelled from its own folder",
     {"logging/Log.cpp": '#include "Log.h"\n'},
     'logging/Log.cpp: spells "Log.h" for logging/Log.h'),
    ("a test spells a fixture from tests/",
     {"tests/support/Fixture.h": "#pragma once\n",
      "tests/unit/some_test.cpp": '#include "../support/Fixture.h"\n'},
     'tests/unit/some_test.cpp: spells "../support/Fixture.h" for tests/support/Fixture.h'),
]


def write(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)


def check(files):
    with tempfile.TemporaryDirectory() as root:
        write(root, {**CLEAN, **files})
        run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True,
                             timeout=60)
        return run.returncode, run.stdout


def main():
    failures = []
    code, out = check({})
    if code != 0 or out:
        failures.append(f"the clean tree fails (exit {code}):\n{out}")
    for title, files, expected in CASES:
        code, out = check(files)
        if code != 1 or expected not in out:
            failures.append(f"{title}: exit {code}, wanted 1 and a line with\n  {expected}\n"
                            f"got:\n{out}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
