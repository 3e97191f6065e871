#!/usr/bin/env python3
"""Asset serving: page fetches of 10 KiB, 100 KiB, 1 MiB and 5 MiB assets in
the real program (A) against a raw GTK + WebKitGTK program (B) that serves
the same embedded Brotli streams, decoding each on every request on its main
thread. A and B alternate (A B, then B A) in one run under one virtual
display, window manager and session bus; each start fetches every size many
times (sizes interleaved) and reports its medians. Prints the medians over
the starts and the ratios A/B.

Then, in the same starts, command round trips while 4 fetches of the 5 MiB
asset run at once: a decode that held the main thread would hold every call
that arrives meanwhile for as long as the decode takes. Both programs carry a
probe (probe.cpp) that reports how late a 1 ms timer of the main loop came,
so the main thread's own delays are shown too: before the fetches (idle) and
while they run.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "startup"))
from run_bench import start_services, stop_services  # noqa: E402

FETCH = "CONSOLE LOG BENCH fetch "
STALL = "CONSOLE LOG BENCH stall "
DONE = "CONSOLE LOG BENCH done"
MARKS = {"CONSOLE LOG BENCH idle": "idle", "CONSOLE LOG BENCH storm": "storm", "CONSOLE LOG BENCH calm": "calm"}
PROBE = "QV-PROBE "
FAILED = "CONSOLE LOG BENCH failed"
SIZES = ["10k", "100k", "1m", "5m"]
LABELS = {"10k": "10 KiB", "100k": "100 KiB", "1m": "1 MiB", "5m": "5 MiB"}


def one_run(command, env, timeout):
    """({size: median ms}, (idle median, during 90th percentile, during max, calls, calls held >= 5 ms),
    (the main loop's latest tick while idle, us; while the fetches ran, us)) of one start."""
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            errors="replace", start_new_session=True)
    fetches, stall, done = {}, [None], [False]
    marks, probes = {}, []

    def read():
        for line in proc.stderr:
            now = time.monotonic()
            if line.startswith(PROBE):
                ns, late = line[len(PROBE):].split()[:2]
                probes.append((int(ns) / 1e9, int(late)))
                continue
            for mark, name in MARKS.items():
                if mark in line:
                    marks[name] = now
            if FETCH in line:
                name, ms = line.split(FETCH, 1)[1].split()[:2]
                fetches[name] = float(ms)
            elif STALL in line:
                stall[0] = tuple(float(v) for v in line.split(STALL, 1)[1].split()[:5])
            elif FAILED in line:
                print(line.strip(), file=sys.stderr)
                return
            elif DONE in line:
                done[0] = True
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    if not done[0] or set(fetches) != set(SIZES) or stall[0] is None:
        raise RuntimeError("no complete report from " + command[0])

    def worst(start, end):
        # A probe line closes a 50 ms window: the windows that end inside.
        inside = [late for t, late in probes if marks[start] <= t <= marks[end] + 0.05]
        return max(inside) if inside else 0

    return fetches, stall[0], (worst("idle", "storm"), worst("storm", "calm"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--raw", required=True)
    parser.add_argument("--runs", type=int, default=12)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    env, procs, home = start_services()
    a_runs, b_runs = [], []
    try:
        one_run([args.program], env, args.timeout)  # warm-up
        one_run([args.raw], env, args.timeout)
        for r in range(args.runs):
            order = [(a_runs, args.program), (b_runs, args.raw)]
            for runs, program in (order if r % 2 == 0 else order[::-1]):
                runs.append(one_run([program], env, args.timeout))
    finally:
        stop_services(procs, home)

    med = statistics.median
    print("runs: %d pairs, alternating (A B, B A)" % args.runs)
    print("page fetch of one asset, ms (median over starts of each start's median)")
    worst = 0.0
    for size in SIZES:
        a = [f[size] for f, _, _ in a_runs]
        b = [f[size] for f, _, _ in b_runs]
        pairwise = med([x / y for x, y in zip(a, b)])
        ratio = med(a) / med(b)
        worst = max(worst, ratio)
        print("  %-8s program %8.3f (min %8.3f, max %8.3f)  raw %8.3f (min %8.3f, max %8.3f)  ratio %.3f"
              " (pairwise %.3f)" % (LABELS[size], med(a), min(a), max(a), med(b), min(b), max(b), ratio, pairwise))
    print("asset fetch ratio program/raw, worst size: %.3f (target <= 1.05)" % worst)
    print("command round trips while 4 fetches of the 5 MiB asset run at once (the page's clock counts whole ms)")
    for name, runs in (("program", a_runs), ("raw", b_runs)):
        idle = med([s[0] for _, s, _ in runs])
        p90 = med([s[1] for _, s, _ in runs])
        worst_call = med([s[2] for _, s, _ in runs])
        calls = sum(s[3] for _, s, _ in runs)
        held = sum(s[4] for _, s, _ in runs)
        print("  %-7s idle median %.0f ms; during: 90th percentile %.0f ms, slowest %.0f ms (median over starts), "
              "%d of %d calls held 5 ms or more" % (name, idle, p90, worst_call, held, calls))
    print("the main loop held up (latest 1 ms tick, ms; median over starts of each start's worst)")
    for name, runs in (("program", a_runs), ("raw", b_runs)):
        print("  %-7s idle %.1f; while 4 fetches of 5 MiB ran: %.1f (worst start %.1f)"
              % (name, med([p[0] for _, _, p in runs]) / 1000, med([p[1] for _, _, p in runs]) / 1000,
                 max(p[1] for _, _, p in runs) / 1000))
    print("one 5 MiB fetch (its decode included), ms: program %.3f, raw %.3f"
          % (med([f["5m"] for f, _, _ in a_runs]), med([f["5m"] for f, _, _ in b_runs])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
