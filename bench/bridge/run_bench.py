#!/usr/bin/env python3
"""Command bridge round trips: the real program (A) against the minimal
GTK + WebKitGTK program (B) with the same page, alternating A B A B in one
run under one virtual display, window manager and session bus.

The page times sequential calls: "plugin:app|version" and "plugin:event|emit"
with a 64 KiB and a 1 MiB text payload through the bridge in A; in B a raw
fetch to a custom scheme carrying the same body, which the minimal program
reads whole before it answers. The raw page makes the JSON body for each call,
as the bridge does (the ratio's baseline); a fetch of a body made once is
shown beside it. Prints the medians of the per-run means and the ratios A/B.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # no cache files next to the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from run_bench import start_services  # noqa: E402

REPORT = "CONSOLE LOG BENCH bridge "
TARGETS = {"version": 1.05, "emit-64k": 1.3, "emit-1m": 1.3}
LABELS = {"version": "plugin:app|version", "emit-64k": "plugin:event|emit, 64 KiB payload",
          "emit-1m": "plugin:event|emit, 1 MiB payload"}


def one_run(command, env, timeout):
    """The page's report of one start: microseconds per call by case."""
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            errors="replace", start_new_session=True)
    report = [None]

    def read():
        for line in proc.stderr:
            if REPORT in line:
                report[0] = json.loads(line.split(REPORT, 1)[1])
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    if report[0] is None:
        raise RuntimeError("no report from " + command[0])
    return report[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    env, procs, home = start_services()
    program, minimal = [], []
    try:
        one_run([args.program], env, args.timeout)  # warm-up: caches, fonts
        one_run([args.minimal, args.page], env, args.timeout)
        for _ in range(args.runs):
            program.append(one_run([args.program], env, args.timeout))
            minimal.append(one_run([args.minimal, args.page], env, args.timeout))
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(home, ignore_errors=True)

    med = statistics.median
    print("runs: %d pairs, alternating; microseconds per call, medians of the per-run means" % args.runs)
    for case, target in TARGETS.items():
        a = med(r[case] for r in program)
        b = med(r[case] for r in minimal)
        ratios = sorted(p[case] / m[case] for p, m in zip(program, minimal))
        line = "%-34s  bridge %7.0f  raw fetch %7.0f  ratio %.3f (pairwise %.3f, %.2f to %.2f; target <= %.2f)" % (
            LABELS[case], a, b, a / b, med(ratios), ratios[0], ratios[-1], target)
        prepared = case + " prepared"
        if prepared in minimal[0]:
            c = med(r[prepared] for r in minimal)
            line += "  [raw fetch of a body made once: %.0f, ratio %.3f]" % (c, a / c)
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
