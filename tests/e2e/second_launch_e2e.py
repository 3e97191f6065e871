#!/usr/bin/env python3
"""Second launch and opened URLs, seen from the window system.

Runs the program with the sandbox stand-in, checks that a frame of the
sandbox origin loads, then launches the program again: with another window
in front, and with the main window minimized, a plain second launch and one
with an opened URL of the application's scheme each end with status 0 and
bring the running instance's window forward (mapped, not hidden, active).
The opened URL reaches the listening page, serialised; a plain second launch
sends the page nothing. Launches that race each deliver their URLs once.
Second launches with hostile bytes leave the first instance running and send
its page nothing; a URL sent through the D-Bus Open method arrives like a
second launch's; a first launch with hostile bytes starts as a plain one.
"""
import json
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache files next to the sources
from harness import Program, main, active_window, check, is_forward, is_viewable, main_window, poll, window_state

OPENED = "QUORVANE-DESKTOP://oauth-callback?state=e2e-7f3a"
SERIALISED = ["quorvane-desktop://oauth-callback?state=e2e-7f3a"]
APP_ID = "com.vantorell.quorvane.desktop"
# Launch arguments no desktop sends, as bytes: none is an opened URL.
HOSTILE = [b"quorvane-desktop://\xff\xfe", b"quorvane-desktop://ok/\xc3", b"\xff", b"quorvane-desktop://[::1",
           b"quorvane-desktop-evil://x", b"quorvane-desktop://" + b"\xfe" * 100000]


def launch_again(args, services, extra=()):
    try:
        return subprocess.run([args.program, *extra], env=services.env, capture_output=True, timeout=60).returncode
    except subprocess.TimeoutExpired:
        return None


def minimize(services, window):
    services.x("xdotool", "windowminimize", "--sync", window)
    return poll(lambda: "_NET_WM_STATE_HIDDEN" in window_state(services, window)
                and not is_viewable(services, window), 10)


def run(services, program, args):
    sandbox = args.sandbox_origin
    check(program.report("listening", args.timeout) is True, "the page listens for opened URLs")
    loaded = program.report("frame-loaded", 30)
    check(loaded == {"origin": sandbox, "title": "sandbox stand-in"}, "a frame of the sandbox origin loads", loaded)
    window = main_window(services)
    if not check(window is not None, "the main window is visible"):
        return
    check(poll(lambda: is_forward(services, window), 10), "the main window starts in front")

    # Another window in front, then a plain second launch.
    other = services.spawn("xlogo", "-name", "e2e-other")
    other_id = poll(lambda: services.x("xdotool", "search", "--onlyvisible", "--classname", "e2e-other").split(),
                    20)
    if check(other_id, "another window appears"):
        services.x("xdotool", "windowactivate", "--sync", other_id[0])
        check(poll(lambda: active_window(services) == int(other_id[0]), 10), "the other window is active")
    check(launch_again(args, services) == 0, "a plain second launch exits 0")
    check(poll(lambda: is_forward(services, window), 10), "the second launch brings the window forward",
          (window_state(services, window), active_window(services)))

    # Minimized, then a plain second launch.
    check(minimize(services, window), "the window is minimized (hidden, not viewable)")
    check(launch_again(args, services) == 0, "a second launch while minimized exits 0")
    check(poll(lambda: is_forward(services, window), 10), "the minimized window comes back, mapped and active",
          (window_state(services, window), active_window(services)))
    check(not program.matching(r"CONSOLE LOG E2E open-url "), "a plain second launch sends the page nothing")

    # Minimized, then an opened URL.
    check(minimize(services, window), "the window is minimized again")
    check(launch_again(args, services, [OPENED]) == 0, "a launch with an opened URL exits 0")
    got = program.report("open-url", 20)
    check(got == SERIALISED, "the opened URL reaches the page, serialised", got)
    check(poll(lambda: is_forward(services, window), 10), "the opened URL brings the minimized window back",
          (window_state(services, window), active_window(services)))
    check(len(program.matching(r"CONSOLE LOG E2E open-url ")) == 1, "one opened-URL event")

    # Launches that race: each one's URLs arrive once, as one event, in order.
    racing = [["quorvane-desktop://race/%d/a" % i, "quorvane-desktop://race/%d/b" % i] for i in range(4)]
    procs = [subprocess.Popen([args.program, *urls], env=services.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for urls in racing]
    codes = []
    for p in procs:
        try:
            codes.append(p.wait(timeout=60))
        except subprocess.TimeoutExpired:
            p.kill()
            codes.append(None)
    check(codes == [0] * len(racing), "racing launches all exit 0", codes)
    poll(lambda: len(program.matching(r"CONSOLE LOG E2E open-url ")) >= 1 + len(racing), 20)
    events = [json.loads(line.split("CONSOLE LOG E2E open-url ", 1)[1])
              for line in program.matching(r"CONSOLE LOG E2E open-url ")[1:]]
    check(sorted(events) == sorted(racing), "each racing launch's URLs arrive exactly once, as one event, in order",
          events)
    check(program.proc.poll() is None, "the first instance is still running")

    # Hostile second launches: each exits 0, the first instance runs on and
    # its page gets nothing.
    seen = len(program.matching(r"CONSOLE LOG E2E open-url "))
    codes = [launch_again(args, services, [arg]) for arg in HOSTILE]
    check(codes == [0] * len(HOSTILE), "hostile second launches exit 0", codes)
    check(program.proc.poll() is None, "the first instance runs on after hostile second launches")
    check(len(program.matching(r"CONSOLE LOG E2E open-url ")) == seen, "hostile second launches send the page nothing")

    # URLs through the application's D-Bus Open method arrive like a second
    # launch's.
    opened = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                             "/" + APP_ID.replace(".", "/"), "--method", "org.freedesktop.Application.Open",
                             "['QUORVANE-DESKTOP://dbus-open?x=1']", "{}"],
                            env=services.env, capture_output=True, text=True, timeout=30)
    check(opened.returncode == 0, "the D-Bus Open method is answered", opened.stderr)
    poll(lambda: len(program.matching(r"CONSOLE LOG E2E open-url ")) > seen, 20)
    got = program.matching(r"CONSOLE LOG E2E open-url ")[seen:]
    check([json.loads(line.split("CONSOLE LOG E2E open-url ", 1)[1]) for line in got] ==
          [["quorvane-desktop://dbus-open?x=1"]], "a URL sent through D-Bus Open reaches the page, serialised", got)
    other.terminate()

    # A first launch with a hostile argument starts as a plain launch.
    program.stop()
    first = Program(args.program, services.env, [HOSTILE[0]])
    try:
        check(first.report("listening", args.timeout) is True, "a first launch with a hostile argument starts")
        check(first.proc.poll() is None and not first.matching(r"CONSOLE LOG E2E open-url "),
              "it runs on, and its page is sent no opened URL")
    finally:
        first.stop()


if __name__ == "__main__":
    main(__doc__, run, sandbox=True, keyring=True)
