#!/usr/bin/env python3
"""End-to-end run of the desktop program under a virtual display.

Starts Xvfb (free display picked with -displayfd), openbox, a private D-Bus
session, the stand-in sandbox server and a fake default browser, then the
program built with the test page. The page reports its checks on the
console (standard error in test builds); this script checks them together
with what the window system shows, a second launch, an opened URL and the
exit status after the window is closed.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PRODUCT = "Quorvane"
VERSION = "0.1.5532"
ACL = "Command {} not allowed by ACL"
OPENER_REFUSAL = "the URL opener only opens http, https, mailto and tel addresses"
NAV_REFUSAL = "[Quorvane-shell] navigation to http://127.0.0.1:47616 refused: the window only shows the app"
SHELL_COMMANDS = ["secure_storage_read", "secure_storage_write", "secure_storage_delete", "desktop_update_install"]

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


class Services:
    """Display, window manager, session bus and the local servers."""

    def __init__(self, sandbox_dir, sandbox_port):
        self.procs = []
        self.home = tempfile.mkdtemp(prefix="qv-e2e-")
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(self.xvfb)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ)
        for key in ["DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"]:
            self.env.pop(key, None)
        runtime_dir = os.path.join(self.home, "runtime")
        os.makedirs(runtime_dir, mode=0o700)
        self.env.update({
            "DISPLAY": ":" + number, "HOME": self.home, "NO_AT_BRIDGE": "1",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime_dir,
            # Leaks in GTK and its libraries at exit are not ours to report.
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        self.procs.append(subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.opened_log = os.path.join(self.home, "opened.txt")
        self.install_browser()
        self.server = self.start_sandbox(sandbox_dir, sandbox_port)
        self.wait_for_window_manager()

    def install_browser(self):
        """A default handler for web addresses that records what it is given."""
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        script = os.path.join(self.home, "browser.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + self.opened_log + "\n")
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "e2e-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=e2e browser\nExec=" + script + " %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
        os.makedirs(self.env["XDG_CONFIG_HOME"])
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                    "x-scheme-handler/https=e2e-browser.desktop\n")

    def start_sandbox(self, directory, port):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=directory, **kw)

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Quiet)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def wait_for_window_manager(self):
        for _ in range(50):
            r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                               capture_output=True, text=True)
            if "window id" in r.stdout:
                return
            time.sleep(0.1)
        raise RuntimeError("openbox did not start")

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=10).stdout

    def close(self):
        self.server.shutdown()
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.home, ignore_errors=True)


class Program:
    """The program with its standard error collected line by line."""

    def __init__(self, path, env, args=()):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([path, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, errors="replace", start_new_session=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def reports(self):
        out = {}
        with self.cond:
            for line in self.lines:
                m = re.search(r"CONSOLE LOG E2E (\S+) (.*)$", line)
                if m:
                    out[m.group(1)] = json.loads(m.group(2))
        return out

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def main_window(services):
    for _ in range(100):
        ids = services.x("xdotool", "search", "--onlyvisible", "--name", "^" + PRODUCT + "$").split()
        if ids:
            return ids[0]
        time.sleep(0.1)
    return None


def run(args):
    services = Services(args.sandbox, args.sandbox_port)
    program = None
    try:
        program = Program(args.program, services.env)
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
                  e.get("policy", "") and "frame-src 'self' http://127.0.0.1:" in e.get("policy", ""),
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
        opened = []
        for _ in range(50):
            if os.path.exists(services.opened_log):
                opened = open(services.opened_log).read().split()
                if len(opened) >= 2:
                    break
            time.sleep(0.1)
        check("https://example.com/from-invoke" in opened, "the default handler got the invoked address")
        check("https://example.com/from-link" in opened, "a target=_blank link opens in the default handler")

        # The sandbox origin's frame.
        frame = r.get("frame", {})
        check(frame.get("hasBridge") is False, "the sandbox frame has no bridge object")
        for name in SHELL_COMMANDS + ["plugin:shell|open", "plugin:app|version"]:
            answer = frame.get(name, {})
            check(answer.get("status", 200) >= 400 and answer.get("body") == ACL.format(name),
                  name + " is refused from the sandbox frame")
        check(program.wait_for(re.escape(NAV_REFUSAL), 1) is not None, "a frame of another origin is refused")

        # A second launch and an opened URL reach the running instance.
        check(r.get("listening") is True, "the page listens for opened URLs")
        started = time.monotonic()
        again = subprocess.run([args.program], env=services.env, capture_output=True, timeout=30)
        check(again.returncode == 0, "a plain second launch exits 0 (took %.0f ms)" % (1000 * (time.monotonic() -
                                                                                          started)))
        url = "QUORVANE-DESKTOP://oauth-callback?state=e2e"
        opened_launch = subprocess.run([args.program, url], env=services.env, capture_output=True, timeout=30)
        check(opened_launch.returncode == 0, "a launch with an opened URL exits 0")
        got = program.wait_for(r"CONSOLE LOG E2E open-url (.*)$", 10)
        check(got is not None and json.loads(got.group(1)) == ["quorvane-desktop://oauth-callback?state=e2e"],
              "the opened URL reaches the page, serialised")
        check(program.proc.poll() is None, "the first instance is still running")

        # Closing the window ends the program with 0.
        if window:
            services.x("xdotool", "windowactivate", "--sync", window)
            services.x("xdotool", "key", "alt+F4")
        try:
            code = program.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the program exits 0 when its window is closed (got %s)" % code)
    finally:
        if program:
            program.stop()
            if failures or args.verbose:
                print("---- program standard error ----")
                print("\n".join(program.lines[-200:]))
        services.close()
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--sandbox", required=True, help="directory served as the sandbox origin")
    parser.add_argument("--sandbox-port", type=int, default=47615)
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--verbose", action="store_true")
    sys.exit(run(parser.parse_args()))
