"""Shared pieces of the end-to-end scripts.

Services starts what a desktop session gives the program: a virtual display
(free number picked with -displayfd), openbox, a private D-Bus session bus, a
temporary HOME and, on request, an unlocked keyring daemon on that bus, a
recording default browser and the stand-in server of the sandbox origin.
Program runs the program and collects its standard error, where test builds
write the page's console. Everything started here is stopped by its PID.
"""
import argparse
import ctypes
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
import urllib.parse

PRODUCT = "Quorvane"
HERE = os.path.dirname(os.path.abspath(__file__))
KEYRING_DAEMON = os.path.join(HERE, "..", "keyring", "keyring-daemon.sh")

failures = []


def check(condition, what, got=None):
    """Records one check; `got`, shown on failure only, is what was seen."""
    print(("ok   " if condition else "FAIL ") + what + ("" if condition or got is None else " (got %r)" % (got,)),
          flush=True)
    if not condition:
        failures.append(what)
    return condition


def finish():
    print("%d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


def poll(predicate, timeout, interval=0.1):
    """The first true value of predicate() within timeout seconds, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


class Services:
    """Display, window manager, session bus, keyring and the local servers."""

    def __init__(self, sandbox_dir=None, sandbox_origin=None, keyring=False, browser=True):
        self.procs = []
        self.server = None
        self.keyring = False
        self.home = tempfile.mkdtemp(prefix="qv-e2e-")
        try:
            self._start(sandbox_dir, sandbox_origin, keyring, browser)
        except BaseException:
            self.close()
            raise

    def _start(self, sandbox_dir, sandbox_origin, keyring, browser):
        read_fd, write_fd = os.pipe()
        # -noreset: an X server resets when its last client leaves, and refuses
        # connections while it does. The window manager poll below is such a
        # client, and a window manager that connects during the reset exits.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(self.xvfb)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ)
        for key in ["DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY"]:
            self.env.pop(key, None)
        runtime_dir = os.path.join(self.home, "runtime")
        os.makedirs(runtime_dir, mode=0o700)
        self.env.update({
            "HOME": self.home, "NO_AT_BRIDGE": "1",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime_dir,
            # Leaks in GTK and its libraries at exit are not ours to report. A
            # small quarantine gives freed memory back about as the program
            # does without the sanitizer, so memory checks measure the program.
            "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16",
        })
        os.makedirs(self.env["XDG_CONFIG_HOME"])
        os.makedirs(self.env["XDG_DATA_HOME"])
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        if not self.env["DBUS_SESSION_BUS_ADDRESS"]:
            raise RuntimeError("the session bus did not start")
        if keyring:
            # Started before the display is named: an unlocked keyring needs
            # no prompt, and a keyring daemon must never wait on one.
            self.env["QV_KEYRING_STATE"] = os.path.join(self.home, "keyring-pids")
            subprocess.run([KEYRING_DAEMON, "start-unlocked"], env=self.env, check=True, timeout=30,
                           stdout=subprocess.DEVNULL)
            self.keyring = True
        self.env["DISPLAY"] = ":" + number
        self.procs.append(subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        self.opened_log = os.path.join(self.home, "opened.txt")
        if browser:
            self.install_browser()
        if sandbox_dir:
            self.server = self.start_sandbox(sandbox_dir, sandbox_origin)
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
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                    "x-scheme-handler/https=e2e-browser.desktop\n")

    def start_sandbox(self, directory, origin):
        """Serves `directory` at `origin`, the sandbox origin built into the program."""
        address = urllib.parse.urlsplit(origin)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=directory, **kw)

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer((address.hostname, address.port), Quiet)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    def wait_for_window_manager(self):
        if not poll(lambda: "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"), 20):
            raise RuntimeError("openbox did not start")

    def x(self, *args):
        """Output of an X client (xprop, xdotool, ...) run against the display."""
        try:
            return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=20).stdout
        except subprocess.TimeoutExpired:
            return ""

    def close_window(self, window):
        """Asks the window manager to close `window` (_NET_CLOSE_WINDOW), as its
        close button does. A key press would depend on where the keyboard focus
        happens to be; the request does not."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            raise RuntimeError("cannot open the display")
        try:
            event = ClientMessage(type=33, send_event=1, display=display, window=int(window),  # 33: ClientMessage
                                  message_type=x11.XInternAtom(display, b"_NET_CLOSE_WINDOW", 0), format=32)
            event.data[1] = 2  # the request comes from a pager-like tool
            substructure = (1 << 19) | (1 << 20)  # SubstructureNotifyMask | SubstructureRedirectMask
            x11.XSendEvent(display, x11.XDefaultRootWindow(display), 0, substructure, ctypes.byref(event))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def spawn(self, *args):
        """An extra client of the session, stopped with the services."""
        p = subprocess.Popen(list(args), env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def close(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
        if self.keyring:
            subprocess.run([KEYRING_DAEMON, "stop"], env=self.env, timeout=30, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.home, ignore_errors=True)


class Program:
    """The program with its standard error collected line by line."""

    def __init__(self, path, env, args=()):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([path, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, errors="replace", start_new_session=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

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

    def matching(self, pattern):
        regex = re.compile(pattern)
        with self.cond:
            return [line for line in self.lines if regex.search(line)]

    def reports(self):
        """The page's "E2E <name> <json>" console lines, the last of each name."""
        out = {}
        with self.cond:
            for line in self.lines:
                m = re.search(r"CONSOLE LOG E2E (\S+) (.*)$", line)
                if m:
                    out[m.group(1)] = json.loads(m.group(2))
        return out

    def report(self, name, timeout):
        """The value of the page's report `name`, waiting for it; None if it never came."""
        m = self.wait_for(r"CONSOLE LOG E2E " + re.escape(name) + r" (.*)$", timeout)
        return json.loads(m.group(1)) if m else None

    def wait(self, timeout):
        """The exit status, or None if the program is still running after timeout seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.reader.join(timeout=5)

    def dump(self, last=200):
        print("---- program standard error ----")
        with self.cond:
            print("\n".join(self.lines[-last:]), flush=True)


def main_window(services, timeout=20):
    """The id (decimal text) of the program's visible main window, or None."""
    def find():
        ids = services.x("xdotool", "search", "--onlyvisible", "--name", "^" + PRODUCT + "$").split()
        return ids[0] if ids else None
    return poll(find, timeout)


def window_state(services, window):
    """The atoms of the window's _NET_WM_STATE."""
    out = services.x("xprop", "-id", window, "_NET_WM_STATE")
    return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out))


def active_window(services):
    """The window the window manager names active, as a number (0 when none)."""
    m = re.search(r"window id # (0x[0-9a-fA-F]+)", services.x("xprop", "-root", "_NET_ACTIVE_WINDOW"))
    return int(m.group(1), 16) if m else 0


def is_viewable(services, window):
    return "IsViewable" in services.x("xwininfo", "-id", window)


def is_forward(services, window):
    """Mapped, not hidden and active: what a window brought forward shows."""
    return (is_viewable(services, window) and "_NET_WM_STATE_HIDDEN" not in window_state(services, window)
            and active_window(services) == int(window))


def geometry(services, window):
    """(x, y, width, height) of the window on the screen."""
    out = services.x("xdotool", "getwindowgeometry", "--shell", window)
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def session(args, body, program_env=None, **service_options):
    """Runs body(services, program, args) with the program started under fresh
    services (in the environment program_env(env) makes of theirs, when
    given), then stops everything and returns the script's exit status."""
    services = Services(**service_options)
    program = None
    try:
        env = program_env(dict(services.env)) if program_env else services.env
        program = Program(args.program, env)
        body(services, program, args)
    finally:
        if program:
            program.stop()
            if failures or args.verbose:
                program.dump()
        services.close()
    return finish()


def main(doc, body, sandbox=False, program_env=None, **service_options):
    """The command line every end-to-end script shares."""
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--program", required=True)
    if sandbox:
        parser.add_argument("--sandbox", required=True, help="directory served as the sandbox origin")
        parser.add_argument("--sandbox-origin", required=True,
                            help="the sandbox origin built into the program, a loopback address of this build")
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if sandbox:
        service_options.update(sandbox_dir=args.sandbox, sandbox_origin=args.sandbox_origin)
    sys.exit(session(args, body, program_env, **service_options))
