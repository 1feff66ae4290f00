#!/usr/bin/env python3
"""CPU of a process and all its live descendants over an interval, as a share of one core.

Usage: tree_cpu.py PID SECONDS [EXCLUDE]; a descendant whose command line contains EXCLUDE is
left out with its own descendants (the runtime child of the desktop). Prints the total and the
share of each program name, e.g. "total 1.2 % | corvane_desktop 0.4 % | WebKitWebProcess 0.8 %"."""
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def snapshot(root, exclude):
    children, cpu, name = {}, {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        raw = read(f"/proc/{entry}/stat")
        if raw is None:
            continue
        text = raw.decode(errors="replace")
        fields = text[text.rindex(")") + 2:].split()
        pid = int(entry)
        children.setdefault(int(fields[1]), []).append(pid)
        cpu[pid] = int(fields[11]) + int(fields[12])
        name[pid] = text[text.index("(") + 1:text.rindex(")")]
    seen, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in seen:
            continue
        cmdline = (read(f"/proc/{pid}/cmdline") or b"").replace(b"\0", b" ").decode(errors="replace")
        if exclude and pid != root and exclude in cmdline:
            continue
        seen[pid] = (name.get(pid, "?"), cpu.get(pid, 0))
        todo.extend(children.get(pid, []))
    return seen


root, seconds = int(sys.argv[1]), float(sys.argv[2])
exclude = sys.argv[3] if len(sys.argv) > 3 else ""
before = snapshot(root, exclude)
time.sleep(seconds)
after = snapshot(root, exclude)
by_name = {}
for pid, (name, ticks) in after.items():
    # A process that started during the interval counts from zero.
    used = ticks - (before[pid][1] if pid in before else 0)
    by_name[name] = by_name.get(name, 0) + used
share = lambda ticks: 100.0 * ticks / TICKS / seconds
parts = [f"total {share(sum(by_name.values())):.1f} %"]
parts += [f"{n} {share(t):.1f} %" for n, t in sorted(by_name.items(), key=lambda kv: -kv[1])]
print(" | ".join(parts))
