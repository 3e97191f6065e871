#!/usr/bin/env python3
"""Start-up without a session bus.

Runs the program with a session bus address where nothing listens. Without
a bus there is no single instance and no opened URL from later launches; the
program runs on all the same, shows its page, and says so in one line on
standard error.
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # no cache files next to the sources
from harness import main, check, main_window, PRODUCT

NO_BUS = "[%s] no session bus: single instance and opened URLs are off" % PRODUCT


def without_bus(env):
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(env["HOME"], "no-bus-here")
    return env


def run(services, program, args):
    check(program.report("listening", args.timeout) is True, "the page runs")
    check(main_window(services) is not None, "the window is shown")
    check(program.matching(re.escape(NO_BUS)) == [NO_BUS], "one line says single instance and opened URLs are off",
          program.matching(r"session bus"))
    check(program.proc.poll() is None, "the program runs on")


if __name__ == "__main__":
    main(__doc__, run, program_env=without_bus)
