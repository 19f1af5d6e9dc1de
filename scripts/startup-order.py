# The gdb side of scripts/startup-order.sh: once the loader has mapped the library (before its
# static initialisers run), a temporary breakpoint on each of its functions; the run goes on to
# the host's end and the functions hit are written to $ZCR_ORDER, in the order they first ran.
import os
import subprocess

import gdb

library = os.environ["ZCR_LIBRARY"]
for setting in ("pagination off", "confirm off", "print thread-events off"):
    gdb.execute("set " + setting)
gdb.execute("catch load ZeltoCrashReporter")
gdb.execute("run")
base = None
for line in gdb.execute("info proc mappings", to_string=True).splitlines():
    fields = line.split()
    if len(fields) >= 5 and fields[-1] == library and int(fields[3], 16) == 0:
        base = int(fields[0], 16)
        break
if base is None:
    raise gdb.GdbError("the library is not mapped")
names = {}
listing = subprocess.run(["nm", "--defined-only", library], capture_output=True, text=True, check=True)
for line in listing.stdout.splitlines():
    fields = line.split()
    if len(fields) == 3 and fields[1] in "tTwW":
        names.setdefault(int(fields[0], 16), fields[2])
watched = {}
for offset, name in names.items():
    breakpoint = gdb.Breakpoint("*%#x" % (base + offset), internal=True, temporary=True)
    breakpoint.silent = True
    watched[breakpoint.number] = name
order = []


def stopped(event):
    if isinstance(event, gdb.BreakpointEvent):
        order.extend(watched[b.number] for b in event.breakpoints if b.number in watched)


gdb.events.stop.connect(stopped)
while gdb.selected_inferior().pid != 0:
    try:
        gdb.execute("continue")
    except gdb.error:
        break
with open(os.environ["ZCR_ORDER"], "w") as out:
    out.writelines(name + "\n" for name in order)
