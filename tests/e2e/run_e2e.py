#!/usr/bin/env python3
"""End-to-end run of the desktop program under a virtual display.

Starts Xvfb (free display picked with -displayfd), openbox, a private D-Bus
session, the stand-in sandbox server and a fake default browser, then the
program built with the test page. The page reports its checks on the
console (standard error in test builds); this script checks them together
with what the window system shows and the exit status after the window is
closed. Second launches and opened URLs are second_launch_e2e.py's.
"""
import os
import re
import sys
import threading
import urllib.parse

sys.dont_write_bytecode = True  # no cache files next to the sources
from harness import main, check, main_window, poll, PRODUCT

VERSION = "0.1.5532"
ACL = "Command {} not allowed by ACL"
OPENER_REFUSAL = "the URL opener only opens http, https, mailto and tel addresses"
# The page's last step goes to the sandbox host on the next port.
NAV_REFUSAL = "[Quorvane-shell] navigation to http://%s:%d refused: the window only shows the app"
FRAMED_REFUSAL = "[Quorvane-shell] navigation to app://localhost refused: the app's pages do not show in frames"
SHELL_COMMANDS = ["secure_storage_read", "secure_storage_write", "secure_storage_delete", "desktop_update_install"]
TOO_DEEP = "the command arguments are not valid JSON: the JSON text nests deeper than 128 levels"
TOO_LARGE = "the command arguments are larger than the 4194304 bytes a call may carry"
MIB = 1024 * 1024


def resident_bytes(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def watch_large_bodies(program, timeout):
    """The program's resident memory while the sandbox frame sends its large
    bodies: (before, highest meanwhile, after), in bytes, or None."""
    if program.report("frame-big-start", timeout) is None:
        return None
    pid = program.proc.pid
    before = resident_bytes(pid)
    samples = [before]
    stop = threading.Event()

    def sample():
        while not stop.wait(0.02):
            samples.append(resident_bytes(pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    finished = program.report("frame-big", 60)
    stop.set()
    sampler.join()
    if finished is None:
        return None
    return before, max(samples), resident_bytes(pid)


def run(services, program, args):
    memory = watch_large_bodies(program, args.timeout)
    done = program.wait_for(r"CONSOLE LOG E2E DONE", args.timeout)
    check(done is not None, "the test page finished its checks")
    r = program.reports()

    # The window: shown, maximized, titled.
    window = main_window(services)
    check(window is not None, "a visible window titled " + PRODUCT)
    if window:
        state = services.x("xprop", "-id", window, "_NET_WM_STATE", "WM_NAME")
        check("_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state,
              "the window is maximized")
        check('WM_NAME(STRING) = "' + PRODUCT + '"' in state or '"' + PRODUCT + '"' in state,
              "the window title is the product name")
    check(r.get("visible", {}).get("state") == "visible" and r.get("visible", {}).get("width", 0) > 1280,
          "the page is visible at the maximized width")

    # The page and its assets.
    check(r.get("bridge") is True, "the bridge object is in the page")
    check(r.get("inline") is False, "an inline script without a listed hash does not run")
    entry = r.get("entry", {})
    for path in ["/", "/home", "/vendor/katex/"]:
        e = entry.get(path, {})
        check(e.get("status") == 200 and e.get("entry") and "script-src 'self' 'wasm-unsafe-eval' 'sha256-" in
              e.get("policy", "") and "frame-src 'self' " + args.sandbox_origin + ";" in e.get("policy", "") + ";",
              path + " answers the entry page with the policy header")
    b = r.get("bracketed", {})
    check(b.get("status") == 200 and b.get("found") and "javascript" in (b.get("type") or ""),
          "a percent-encoded bracketed chunk name is found")

    # Commands from the app's own page.
    c = r.get("commands", {})
    check(c.get("plugin:app|version") == {"ok": True, "value": VERSION}, "plugin:app|version answers the version")
    check(c.get("plugin:window|is_maximized") == {"ok": True, "value": True}, "is_maximized is admitted, true")
    check(c.get("plugin:notification|is_permission_granted") == {"ok": True, "value": True},
          "is_permission_granted is admitted")
    for name in ["plugin:window|close", "plugin:window|set_title", "plugin:shell|execute", "plugin:updater|check",
                 "plugin:deep-link|get_current", "plugin:nosuch|thing"]:
        check(c.get(name) == {"ok": False, "error": ACL.format(name)}, name + " is refused by the ACL")
    check(c.get("no_such_command") == {"ok": False, "error": "Command no_such_command not found"},
          "an unknown shell command is not found")
    check(c.get("plugin:shell|open") == {"ok": False, "error": OPENER_REFUSAL}, "the opener refuses a file URL")
    check(r.get("notification-permission-later") == "granted", "Notification.permission shows granted")
    local = r.get("shell-local", {})
    for name in SHELL_COMMANDS:
        answer = local.get(name, {})
        refused = answer.get("ok") is False and "not allowed by ACL" in str(answer.get("error"))
        check(bool(answer) and not refused, name + " passes from the app's own page")

    # The URL opener, by command and by the link script.
    check(r.get("opener") == {"ok": True, "value": None}, "plugin:shell|open resolves for an https address")

    def opened_addresses():
        if os.path.exists(services.opened_log):
            got = open(services.opened_log).read().split()
            return got if len(got) >= 2 else None
        return None
    opened = poll(opened_addresses, 5) or []
    check("https://example.com/from-invoke" in opened, "the default handler got the invoked address")
    check("https://example.com/from-link" in opened, "a target=_blank link opens in the default handler")

    # The sandbox origin's frame.
    frame = r.get("frame", {})
    check(frame.get("hasBridge") is False, "the sandbox frame has no bridge object")
    for name in SHELL_COMMANDS + ["plugin:shell|open", "plugin:app|version"]:
        answer = frame.get(name, {})
        check(answer.get("status", 200) >= 400 and answer.get("body") == ACL.format(name),
              name + " is refused from the sandbox frame")
    sandbox = urllib.parse.urlsplit(args.sandbox_origin)
    refusal = NAV_REFUSAL % (sandbox.hostname, sandbox.port + 1)
    check(program.wait_for(re.escape(refusal), 1) is not None, "a frame of another origin is refused")
    check(frame.get("appSubframe") == {"shows": "about:blank"}, "the sandbox frame's app:// subframe does not load",
          frame.get("appSubframe"))
    check("framed-app-page" not in r, "no app page runs in a frame", r.get("framed-app-page"))
    check(program.matching(re.escape(FRAMED_REFUSAL)) == [FRAMED_REFUSAL], "the framed app page is refused in one line",
          program.matching(r"refused"))

    # Hostile calls: large bodies from the sandbox frame are refused by the
    # permission decision, unread; from the app's own page, a nested payload
    # and an oversized body are refused with their texts.
    big = r.get("frame-big", {})
    for size in ["10MB", "100MB"]:
        answer = big.get(size, {})
        check(answer.get("status") == 400 and answer.get("body") == ACL.format("secure_storage_read"),
              "a %s body from the sandbox frame is refused by the ACL" % size, answer)
        print("info %s body from the sandbox frame answered after %.0f ms" % (size, answer.get("ms", -1)))
    if check(memory is not None, "the program's memory was watched during the large bodies"):
        before, highest, after = memory
        print("info resident memory: %.1f MiB before, %.1f MiB at most meanwhile, %.1f MiB after"
              % (before / MIB, highest / MIB, after / MIB))
        check(after - before < 8 * MIB, "the large bodies leave the program's memory as it was (+%.1f MiB)"
              % ((after - before) / MIB))
    hostile = r.get("hostile", {})
    check(hostile.get("nested") == {"status": 400, "body": TOO_DEEP}, "a payload of 70,000 nested arrays is refused",
          hostile.get("nested"))
    check(hostile.get("oversized") == {"status": 413, "body": TOO_LARGE}, "a body over 4 MiB is refused with 413",
          hostile.get("oversized"))
    check(hostile.get("after") == {"ok": True, "value": VERSION}, "the next call is answered as usual")
    print("info the call after them answered in %.1f ms" % hostile.get("afterMs", -1))

    check(program.proc.poll() is None, "the program is still running")

    # Closing the window ends the program with 0.
    if window:
        services.close_window(window)
    code = program.wait(20)
    check(code == 0, "the program exits 0 when its window is closed (got %s)" % code)


if __name__ == "__main__":
    main(__doc__, run, sandbox=True, keyring=True)
