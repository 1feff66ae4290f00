#!/usr/bin/env python3
"""CPU seconds (user + system) used so far by processes and all their live descendants.

Usage: proc_cpu.py PID...; prints one number. A process that has already ended
counts for nothing, so take both readings while the processes run."""
import os
import sys

TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold spaces.
    return text[text.rindex(")") + 2:].split()


children = {}
cpu = {}
for entry in os.listdir("/proc"):
    if not entry.isdigit():
        continue
    fields = stat_fields(entry)
    if fields is None:
        continue
    pid = int(entry)
    children.setdefault(int(fields[1]), []).append(pid)  # field 4: ppid
    cpu[pid] = int(fields[11]) + int(fields[12])  # fields 14, 15: utime, stime

total = 0
todo = [int(p) for p in sys.argv[1:]]
seen = set()
while todo:
    pid = todo.pop()
    if pid in seen:
        continue
    seen.add(pid)
    total += cpu.get(pid, 0)
    todo.extend(children.get(pid, []))
print(f"{total / TICKS:.2f}")
