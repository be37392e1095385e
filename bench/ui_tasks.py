#!/usr/bin/env python3
"""Tasks on the window's two UI threads during the scripted 20-photo session, timed from outside.

The page cannot see its own tasks in the window's web view (no long-task observer), and the stall monitor's gaps
may hold several tasks back to back. This times every turn of the GLib main loop (each g_main_context_dispatch,
outermost only) on the main thread of the program (its GTK thread) and of its web process (the page's thread),
with perf and uprobes, during `bench_window_seller DIR --ui-only`. A turn runs the ready sources of one priority,
so it bounds the longest task from above.

Needs root, perf and a kernel with uprobes. Usage:
  bench/ui_tasks.py PHOTOS_DIR [--bin OTHER_BUILD/bin] [--runs N] [--over MS]
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

GLIB = "/lib/x86_64-linux-gnu/libglib-2.0.so.0"
ENTER = "probe_libglib:g_main_context_dispatch"
LEAVE = "probe_libglib:g_main_context_dispatch__return"
THREADS = {"Brisquel": "program's GTK thread", "WebKitWebProces": "page's thread (web process)"}


def add_probes():
    listed = subprocess.run(["perf", "probe", "-l"], capture_output=True, text=True).stdout
    for point, name in (("g_main_context_dispatch", ENTER), ("g_main_context_dispatch%return", LEAVE)):
        if name not in listed:
            subprocess.run(["perf", "probe", "-q", "-x", GLIB, "-a", point], check=True)


BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin", "bench_window_seller")


def session(photos, bin_dir, data):
    rec = subprocess.Popen(
        ["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-e", ENTER, "-e", LEAVE, "-aR", "-o", data],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", BENCH, photos,
           "--ui-only", "--bin", bin_dir]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    rec.send_signal(signal.SIGINT)
    rec.wait()
    m = re.search(r"steps \(monotonic clock, s\):(.*)", out)
    if not m:
        sys.exit("the session did not run:\n" + out)
    steps = [(float(a), n.strip()) for a, n in re.findall(r" ([\d.]+) ([^|]+)\|", m.group(1))]
    return out, steps


def turns(data):
    """Outermost dispatches per main thread: (thread name, start, ms)."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,time,event"], capture_output=True,
                          text=True).stdout
    depth = defaultdict(list)
    found = []
    for line in text.splitlines():
        m = re.match(r"\s*(.+?)\s+(\d+)/(\d+)\s+([\d.]+):\s+(\S+):", line)
        if not m or m.group(2) != m.group(3) or m.group(1) not in THREADS:
            continue
        comm, pid, _, at, event = m.groups()
        stack = depth[(comm, pid)]
        if event == ENTER:
            stack.append(float(at))
        elif event == LEAVE and stack:
            start = stack.pop()
            if not stack:
                found.append((comm, start, (float(at) - start) * 1000))
    return found


def at_step(steps, at):
    """The step a moment falls in, and the time into it."""
    start, name = next((s, n) for s, n in reversed(steps) if s <= at)
    return f"{name}, +{(at - start) * 1000:.0f} ms"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("photos")
    # The program timed: this build's by default, another's to compare (the session is this build's benchmark).
    p.add_argument("--bin", default=os.path.dirname(BENCH))
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--over", type=float, default=50)
    # The longest turn of each thread in each step, for comparing steps across sessions.
    p.add_argument("--by-step", action="store_true")
    a = p.parse_args()
    add_probes()
    for run in range(a.runs):
        with tempfile.TemporaryDirectory() as tmp:
            out, steps = session(a.photos, a.bin, os.path.join(tmp, "perf.data"))
            start, end = steps[0][0], steps[-1][0]
            inside = [t for t in turns(os.path.join(tmp, "perf.data")) if start <= t[1] <= end]
        print(f"session {run + 1}: {end - start:.1f} s")
        for comm, label in THREADS.items():
            mine = [t for t in inside if t[0] == comm]
            longest = sorted(mine, key=lambda t: -t[2])[:3]
            over = [t for t in mine if t[2] > a.over]
            print(f"  {label}: {len(mine)} turns, {len(over)} over {a.over:.0f} ms; longest "
                  + ", ".join(f"{t[2]:.0f} ms ({at_step(steps, t[1])})" for t in longest))
        if a.by_step:
            for i, (at, name) in enumerate(steps[:-1]):
                step_turns = [t for t in inside if at <= t[1] < steps[i + 1][0]]
                print(f"    {name}: " + ", ".join(
                    f"{max((t[2] for t in step_turns if t[0] == comm), default=0):.0f}" for comm in THREADS) + " ms")
        stalls = re.search(r"stalls over 50 ms: .*", out)
        print("  page's stall monitor: " + (stalls.group(0) if stalls else "?"))


if __name__ == "__main__":
    main()
