#!/usr/bin/env python3
"""Start-up and command round trip: the real program (A) against a minimal
GTK + WebKitGTK program (B) with the same page, alternating A B A B in one
run under one virtual display, window manager and session bus.

Start-up is process start to the page's report that it is loaded and shown
maximized; the round trip is the page's mean of 2000 sequential calls
("plugin:app|version" through the bridge in A, a raw fetch to a custom
scheme in B). Prints medians and the ratios A/B.

Both programs write start-up marks ("QV-TRACE <mark> <monotonic ns>", from
trace.cpp: the benchmark's build only) on standard error; the trace prints
the median time of each mark after process start, side by side.
"""
import argparse
import os
import shutil
import shlex
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

READY = "CONSOLE LOG BENCH ready"
ROUNDTRIP = "CONSOLE LOG BENCH roundtrip "
TRACE = "QV-TRACE "
# In the order they happen; a program leaves out the marks it has no step for.
MARKS = ["entered", "run", "context built", "application registered", "gtk initialised", "start",
         "window creation", "load started", "setup", "show", "started", "first resized", "mapped",
         "load committed", "load finished", "ready"]


def start_services():
    home = tempfile.mkdtemp(prefix="qv-bench-")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        display = ":" + f.readline().strip()
    env = dict(os.environ, DISPLAY=display, HOME=home, NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    for _ in range(50):
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True)
        if "window id" in r.stdout:
            break
        time.sleep(0.1)
    return env, [bus, wm, xvfb], home


def stop_services(procs, home):
    for p in procs:
        p.terminate()
        p.wait()
    shutil.rmtree(home, ignore_errors=True)


def one_run(command, env, timeout):
    """(seconds to ready, round trip in microseconds, {mark: seconds}) of one start."""
    marks = {}
    started = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            errors="replace", start_new_session=True)
    ready = [None]
    trip = [None]

    def read():
        for line in proc.stderr:
            if line.startswith(TRACE):
                name, _, ns = line[len(TRACE):].strip().rpartition(" ")
                marks.setdefault(name, int(ns) / 1e9 - started)
            elif ready[0] is None and READY in line:
                ready[0] = time.monotonic() - started
                marks["ready"] = ready[0]
            elif ROUNDTRIP in line:
                trip[0] = float(line.split(ROUNDTRIP, 1)[1].split()[0])
                return

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    if ready[0] is None or trip[0] is None:
        raise RuntimeError("no report from " + command[0])
    return ready[0], trip[0], marks


def print_trace(a_marks, b_marks):
    med = statistics.median
    print("start-up trace, ms after process start (median of each mark; '-' where a program has no such step)")
    print("  %-24s %9s %9s %9s" % ("mark", "program", "minimal", "diff"))
    for name in MARKS:
        a = [m[name] for m in a_marks if name in m]
        b = [m[name] for m in b_marks if name in m]
        if not a and not b:
            continue
        ma = 1000 * med(a) if a else None
        mb = 1000 * med(b) if b else None
        cell = lambda v: "%9.1f" % v if v is not None else "%9s" % "-"
        diff = ma - mb if ma is not None and mb is not None else None
        print("  %-24s %s %s %s" % (name, cell(ma), cell(mb), cell(diff)))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--runs", type=int, default=12)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    env, procs, home = start_services()
    a_start, b_start, a_trip, b_trip, start_ratios, a_marks, b_marks = [], [], [], [], [], [], []
    program = shlex.split(args.program)
    minimal = [args.minimal, args.page]
    try:
        one_run(program, env, args.timeout)  # warm-up: caches, fonts
        one_run(minimal, env, args.timeout)
        for r in range(args.runs):
            # A B, then B A: neither program always runs right after the other.
            if r % 2 == 0:
                sa, ta, ma = one_run(program, env, args.timeout)
                sb, tb, mb = one_run(minimal, env, args.timeout)
            else:
                sb, tb, mb = one_run(minimal, env, args.timeout)
                sa, ta, ma = one_run(program, env, args.timeout)
            a_start.append(sa)
            b_start.append(sb)
            a_trip.append(ta)
            b_trip.append(tb)
            a_marks.append(ma)
            b_marks.append(mb)
            start_ratios.append(sa / sb)
    finally:
        stop_services(procs, home)

    med = statistics.median
    print("runs: %d pairs, alternating" % args.runs)
    print_trace(a_marks, b_marks)
    print("start-up to shown maximized and loaded, ms  program: median %.0f (min %.0f, max %.0f)"
          "  minimal: median %.0f (min %.0f, max %.0f)" % (1000 * med(a_start), 1000 * min(a_start),
                                                         1000 * max(a_start), 1000 * med(b_start),
                                                         1000 * min(b_start), 1000 * max(b_start)))
    print("start-up ratio program/minimal: %.3f (median of pairwise ratios %.3f; target <= 1.05)"
          % (med(a_start) / med(b_start), med(start_ratios)))
    print("command round trip, us per call  program plugin:app|version: median %.0f  minimal raw fetch: median %.0f"
          % (med(a_trip), med(b_trip)))
    print("round-trip ratio program/minimal: %.3f (target <= 1.2)" % (med(a_trip) / med(b_trip)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
