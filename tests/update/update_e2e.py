#!/usr/bin/env python3
"""The update at launch, end to end, on the real program.

The program is copied into a temporary installed directory and started
from there under a virtual display. Its update endpoint is a local HTTPS
server (the updater's scripted test server, on the port built into the
program) whose certificate authority the test build trusts:

- a release 0.1.5533 with a signed archive: the program installs it over
  its directory and exits 0 on its own, and the restart helper starts the
  new version only once the old process has gone;
- nothing newer (204, or the running version announced): the program keeps
  running and writes no "update skipped" line;
- a failing endpoint (500): exactly one "update skipped" line, and the
  program keeps running.
"""
import argparse
import base64
import hashlib
import io
import json
import os
import select
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files next to the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Program, Services, check, failures, finish, poll  # noqa: E402

CURRENT = "0.1.5532"
NEWER = "0.1.5533"
PROGRAM = "quorvane-desktop-update-e2e"
RELEASE_PATH = "/desktop/darwin/production/latest.json"
ARCHIVE_PATH = "/download/quorvane-desktop-" + NEWER + ".tar.gz"
SKIPPED = "[Quorvane-updater] update skipped: "
NO_RELEASE = SKIPPED + "Could not fetch a valid release JSON from the remote"
SETTLE = 3.0  # seconds the program is watched after its update request was answered

# update_server.py listens on a free port; the program asks a port fixed at
# build time, so the server class is narrowed to bind that one.
FIXED_PORT_SERVER = """
import http.server, runpy, sys
port = int(sys.argv.pop(1))
class FixedPort(http.server.ThreadingHTTPServer):
    def __init__(self, address, handler):
        super().__init__((address[0], port), handler)
http.server.ThreadingHTTPServer = FixedPort
sys.argv.pop(0)
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class UpdateServer:
    def __init__(self, testdata, tls, port, root):
        self.routes = os.path.join(root, "routes.json")
        self.log = os.path.join(root, "requests.log")
        self.set_routes({})
        self.proc = subprocess.Popen(
            [sys.executable, "-c", FIXED_PORT_SERVER, str(port), os.path.join(testdata, "update_server.py"),
             os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"), self.routes, self.log],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().strip() if ready else ""
        if line != str(port):
            self.close()
            raise RuntimeError("the update server did not listen on port %d: %s %s" %
                               (port, line, self.proc.stderr.read() if self.proc.poll() is not None else ""))

    def set_routes(self, routes):
        with open(self.routes + ".new", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes + ".new", self.routes)
        with open(self.log, "w"):
            pass

    def paths(self):
        with open(self.log) as f:
            return [json.loads(line)["path"] for line in f if line.strip()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def release(version, port, signature="unused"):
    return {"version": version, "notes": "e2e", "pub_date": "2024-05-01T10:00:00Z",
            "platforms": {"darwin-x86_64-app": {"url": "https://127.0.0.1:%d%s" % (port, ARCHIVE_PATH),
                                                "signature": signature}}}


def json_route(document):
    return {"status": 200, "headers": {"Content-Type": "application/json"}, "body": json.dumps(document)}


def make_archive(root, marker):
    """The new version: a tar.gz whose top-level directory holds a program
    that records that it ran, and a VERSION file."""
    path = os.path.join(root, "new.tar.gz")
    script = ("#!/bin/sh\n# The new version: records that it ran.\nprintf '%%s %%s\\n' %s \"$0\" > %s\n" %
              (NEWER, marker)).encode()
    with tarfile.open(path, "w:gz") as tar:
        for name, data, mode in [("", None, 0o755), (PROGRAM, script, 0o755), ("VERSION", NEWER.encode(), 0o644)]:
            info = tarfile.TarInfo("quorvane-desktop-" + NEWER + ("/" + name if name else ""))
            info.mode, info.mtime = mode, int(time.time())
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return path


def sign(secret_key, path):
    """The release description's signature text: Base64 of the minisign signature file."""
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-x", path + ".minisig",
                    "-t", "version:" + NEWER], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                   timeout=30)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Installed:
    """A copy of the program in a directory of its own, as an installation has it."""

    def __init__(self, root, program, name):
        self.base = os.path.join(root, name)
        self.dir = os.path.join(self.base, "Quorvane")
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.dir)
        os.makedirs(self.tmp)
        self.exe = os.path.join(self.dir, PROGRAM)
        shutil.copy2(program, self.exe)

    def launch(self, services):
        # The updater's work directories go to TMPDIR: a leftover would show there.
        return Program(self.exe, dict(services.env, TMPDIR=self.tmp))

    def leftovers(self):
        return [n for n in os.listdir(self.tmp) + os.listdir(self.base) if n not in ("tmp", "Quorvane")]


def watch_running(program, server, args, what):
    """Waits for the page and the update request, then watches the program for a while."""
    ready = program.report("ready", args.timeout)
    check(ready == {"version": CURRENT}, what + ": the page comes up in " + CURRENT, ready)
    check(poll(lambda: RELEASE_PATH in server.paths(), 30), what + ": the program asks for the release")
    time.sleep(SETTLE)
    check(program.proc.poll() is None, what + ": the program keeps running")


def nothing_newer(args, services, server, root, port):
    for name, route in [("204", {"status": 204}), ("the running version", json_route(release(CURRENT, port)))]:
        installed = Installed(root, args.program, "nothing-newer-" + name.replace(" ", "-"))
        before = digest(installed.exe)
        server.set_routes({RELEASE_PATH: route})
        program = installed.launch(services)
        try:
            watch_running(program, server, args, name)
            check(not program.matching(r"update skipped"), name + ": no update skipped line",
                  program.matching(r"update skipped"))
            check(ARCHIVE_PATH not in server.paths(), name + ": nothing is downloaded", server.paths())
            check(os.listdir(installed.dir) == [PROGRAM] and digest(installed.exe) == before,
                  name + ": the installed directory is unchanged")
        finally:
            program.stop()
            if failures or args.verbose:
                program.dump(50)


def failing_endpoint(args, services, server, root):
    installed = Installed(root, args.program, "failing")
    server.set_routes({RELEASE_PATH: {"status": 500, "body": "broken"}})
    program = installed.launch(services)
    try:
        watch_running(program, server, args, "500")
        lines = program.matching(r"update skipped")
        check(lines == [NO_RELEASE], "500: exactly one line " + NO_RELEASE, lines)
        check(os.listdir(installed.dir) == [PROGRAM], "500: the installed directory is unchanged")
    finally:
        program.stop()
        if failures or args.verbose:
            program.dump(50)


def newer_release(args, services, server, root, port):
    installed = Installed(root, args.program, "newer")
    marker = os.path.join(installed.base, "new-version-ran")
    archive = make_archive(root, marker)
    server.set_routes({RELEASE_PATH: json_route(release(NEWER, port, sign(args.secret_key, archive))),
                       ARCHIVE_PATH: {"status": 200, "body_file": archive}})
    program = installed.launch(services)
    pid = program.proc.pid
    try:
        # Waits for the exit without reaping: while the old process is a
        # zombie its pid still exists, so the restart helper must hold back.
        # A skipped update ends the wait early.
        exited = poll(lambda: os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG)
                      or program.matching(r"update skipped"), 60, 0.05)
        if not check(exited and not isinstance(exited, list), "the program ends on its own after the update",
                     exited):
            return
        check(exited.si_code == os.CLD_EXITED and exited.si_status == 0, "it exits with status 0",
              (exited.si_code, exited.si_status))
        check(server.paths()[:2] == [RELEASE_PATH, ARCHIVE_PATH], "it asked for the release, then the archive",
              server.paths())
        check(sorted(os.listdir(installed.dir)) == sorted([PROGRAM, "VERSION"]) and
              open(os.path.join(installed.dir, "VERSION")).read() == NEWER,
              "the installed directory now holds the new version", os.listdir(installed.dir))
        check(installed.leftovers() == [], "no work directory is left behind", installed.leftovers())
        check(not program.matching(r"update skipped"), "no update skipped line")
        time.sleep(1.5)
        check(not os.path.exists(marker), "the new version does not start while the old process exists")
        program.proc.wait()  # reaps: the old process is gone now
        ran = poll(lambda: os.path.exists(marker) and open(marker).read(), 20)
        check(ran == NEWER + " " + installed.exe + "\n", "once it has gone, the restart helper starts the new version",
              ran)
    finally:
        program.stop()
        if failures or args.verbose:
            program.dump(50)


def run(args):
    root = tempfile.mkdtemp(prefix="qv-update-e2e-")
    services = server = None
    try:
        # A fresh certificate authority at the path the test build trusts.
        shutil.rmtree(args.tls, ignore_errors=True)
        os.makedirs(args.tls)
        subprocess.run(["sh", os.path.join(args.updater_testdata, "make_test_ca.sh"), args.tls], check=True,
                       timeout=60)
        server = UpdateServer(args.updater_testdata, args.tls, args.port, root)
        services = Services(browser=False)
        nothing_newer(args, services, server, root, args.port)
        failing_endpoint(args, services, server, root)
        newer_release(args, services, server, root, args.port)
    finally:
        if services:
            services.close()
        if server:
            server.close()
        shutil.rmtree(root, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--port", type=int, required=True, help="the update server port built into the program")
    parser.add_argument("--secret-key", required=True, help="minisign secret key whose public half is built in")
    parser.add_argument("--tls", required=True, help="directory of the certificate authority the program trusts")
    parser.add_argument("--updater-testdata", required=True, help="the updater's test server and CA script")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--verbose", action="store_true")
    sys.exit(run(parser.parse_args()))
