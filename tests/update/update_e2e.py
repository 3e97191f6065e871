#!/usr/bin/env python3
"""The update at launch, end to end, on the real program.

The program is installed with `cmake --install` (its test component) into a
prefix of its own and started from there, through the prefix's bin/ link,
under a virtual display. Its update endpoint is a local HTTPS server (the
updater's scripted test server, at the loopback address and port built into
the program) whose certificate authority the test build trusts:

- run from the build directory, which carries no installation marker: one
  "update skipped" line, no request, nothing touched;
- nothing newer (204, or the running version announced): the program keeps
  running and writes no "update skipped" line;
- a failing endpoint (500), hostile descriptions (100,000 levels deep,
  200 MiB, redirected to plain http) and signed archives that must not be
  installed (files at the top level, a chain of links leading out): exactly
  one "update skipped" line, the program keeps running, the installation is
  byte for byte as it was and nothing is fetched over http;
- a release 0.1.5533 with a signed archive: the program installs it over its
  directory and exits 0 on its own, and the restart helper starts the new
  version only once the old process has gone;
- killed at random points after the download, over many runs: the
  installation is always wholly the old or wholly the new tree, and the next
  attempt removes the work directories that the killed one left.
"""
import argparse
import base64
import hashlib
import io
import json
import os
import platform
import random
import select
import shutil
import signal
import stat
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
PROGRAM = "quorvane-desktop"
MARKER = "quorvane-desktop.installation"
WORK_PREFIX = "quorvane-desktop-updater_"
RELEASE_PATH = "/desktop/linux/production/latest.json"
PLATFORM_KEY = "linux-" + platform.machine() + "-dir"
ARCHIVE_PATH = "/download/quorvane-desktop-" + NEWER + ".tar.gz"
SKIPPED = "[Quorvane-updater] update skipped: "
NO_RELEASE = SKIPPED + "Could not fetch a valid release JSON from the remote"
TOO_LARGE = SKIPPED + "the release description is larger than the 1048576 bytes allowed"
TOO_DEEP = SKIPPED + "error decoding response body: the JSON text nests deeper than 128 levels"
SETTLE = 2.0  # seconds the program is watched after its attempt
KILL_RUNS = 20


class UpdateServer:
    """update_server.py on the address the program asks, or, without TLS, on a free port."""

    def __init__(self, testdata, root, name, address, port=None, tls=None):
        self.routes = os.path.join(root, name + "-routes.json")
        self.log = os.path.join(root, name + "-requests.log")
        self.set_routes({})
        cert, key = (os.path.join(tls, "server.pem"), os.path.join(tls, "server.key")) if tls else ("-", "-")
        listen = address + (":%d" % port if port else "")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(testdata, "update_server.py"), cert, key, self.routes, self.log, listen],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().strip() if ready else ""
        if not line.isdigit() or (port and int(line) != port):
            self.close()
            raise RuntimeError("the update server did not listen on %s: %s %s" %
                               (listen, line, self.proc.stderr.read() if self.proc.poll() is not None else ""))
        self.origin = "%s://%s:%s" % ("https" if tls else "http", address, line)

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


def release(version, url, signature="unused"):
    return {"version": version, "notes": "e2e", "pub_date": "2024-05-01T10:00:00Z",
            "platforms": {PLATFORM_KEY: {"url": url, "signature": signature}}}


def json_route(document):
    return {"status": 200, "headers": {"Content-Type": "application/json"}, "body": json.dumps(document)}


def make_archive(path, entries, compresslevel=6):
    """A tar.gz of (name, data or None for a directory or (link target,), mode) entries, in this order."""
    with tarfile.open(path, "w:gz", compresslevel=compresslevel) as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime = mode, int(time.time())
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif isinstance(data, tuple):
                info.type, info.linkname = tarfile.SYMTYPE, data[0]
                tar.addfile(info)
            elif isinstance(data, str):  # a file on disk
                info.size = os.path.getsize(data)
                with open(data, "rb") as f:
                    tar.addfile(info, f)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return path


def recording_program(marker):
    """The new version of the restart scenario: records that it ran, and as what."""
    return ("#!/bin/sh\n# The new version: records that it ran.\nprintf '%%s %%s\\n' %s \"$0\" > %s\n" %
            (NEWER, marker)).encode()


def sign(secret_key, path):
    """The release description's signature text: Base64 of the minisign signature file."""
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-x", path + ".minisig",
                    "-t", "version:" + NEWER], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                   timeout=60)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def tree_digest(root):
    """SHA-256 over every entry's relative path, type, permissions and content or link target; None if missing."""
    if not os.path.isdir(root):
        return None
    records = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            record = "%s\n%o\n" % (os.path.relpath(path, root), st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                record += os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    record += hashlib.sha256(f.read()).hexdigest()
            records.append(record)
    return hashlib.sha256("\0".join(sorted(records)).encode()).hexdigest()


class Installed:
    """The program installed by `cmake --install` into a prefix of its own."""

    def __init__(self, args, root, name):
        self.base = os.path.join(root, name)
        self.prefix = os.path.join(self.base, "prefix")
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.tmp)
        cmake, build, component = args.install
        subprocess.run([cmake, "--install", build, "--component", component, "--prefix", self.prefix],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        self.dir = os.path.join(self.prefix, "lib", PROGRAM)
        self.exe = os.path.join(self.dir, PROGRAM)
        self.link = os.path.join(self.prefix, "bin", PROGRAM)
        self.digest = tree_digest(self.dir)

    def launch(self, services, address):
        # The updater's work directories go to TMPDIR: a leftover would show there.
        return Program(self.link, dict(services.env, TMPDIR=self.tmp, no_proxy=address, NO_PROXY=address))

    def leftovers(self):
        """Work directories in the two places an attempt makes them."""
        return sorted(os.path.join(d, n) for d in (self.tmp, os.path.dirname(self.dir))
                      for n in os.listdir(d) if n.startswith(WORK_PREFIX))


def processes_under(path):
    """Processes whose command line names something under `path`: the program, its restart helper."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if path.encode() in f.read() and int(pid) != os.getpid():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def end_all_under(path):
    """Ends the restart helper and whatever it started (each leads its own group)."""
    while True:
        pids = processes_under(path)
        if not pids:
            return
        for pid in pids:
            for kill in (os.killpg, os.kill):
                try:
                    kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        time.sleep(0.05)


def attempt_fails(args, services, server, root, name, routes, line, prefix_only=False, extra=None):
    """One launch whose attempt must fail with exactly `line` and change nothing."""
    installed = Installed(args, root, name)
    server.set_routes(routes)
    program = installed.launch(services, args.address)
    try:
        ready = program.report("ready", args.timeout)
        check(ready == {"version": CURRENT}, name + ": the page comes up in " + CURRENT, ready)
        written = program.wait_for(r"update skipped", 60)
        time.sleep(SETTLE)
        lines = program.matching(r"update skipped")
        matches = len(lines) == 1 and (lines[0].startswith(line) if prefix_only else lines[0] == line)
        check(written and matches, name + ": exactly one line " + line, lines)
        check(program.proc.poll() is None, name + ": the program keeps running")
        check(tree_digest(installed.dir) == installed.digest, name + ": the installation is byte for byte unchanged")
        check(installed.leftovers() == [], name + ": no work directory is left behind", installed.leftovers())
        if extra:
            extra(name)
    finally:
        program.stop()
        if failures or args.verbose:
            program.dump(50)


def build_tree(args, services, server, root):
    """The build directory is no installation: skipped before any request, nothing touched."""
    directory = os.path.dirname(os.path.abspath(args.program))
    before = sorted(os.listdir(directory))
    tmp = os.path.join(root, "build-tree-tmp")
    os.makedirs(tmp)
    server.set_routes({RELEASE_PATH: {"status": 204}})
    program = Program(args.program, dict(services.env, TMPDIR=tmp))
    expected = (SKIPPED + directory + " is not an installed application directory (it holds no " + MARKER +
                "), so no update replaces it")
    try:
        written = program.wait_for(r"update skipped", args.timeout)
        time.sleep(SETTLE)
        lines = program.matching(r"update skipped")
        check(written and lines == [expected], "build tree: exactly one line " + expected, lines)
        check(program.proc.poll() is None, "build tree: the program keeps running")
        check(server.paths() == [], "build tree: nothing is asked", server.paths())
        check(sorted(os.listdir(directory)) == before and os.listdir(tmp) == [], "build tree: nothing is touched")
    finally:
        program.stop()
        if failures or args.verbose:
            program.dump(50)


def nothing_newer(args, services, server, root):
    for name, route in [("204", {"status": 204}),
                        ("the running version", json_route(release(CURRENT, server.origin + ARCHIVE_PATH)))]:
        installed = Installed(args, root, "nothing-newer-" + name.replace(" ", "-"))
        server.set_routes({RELEASE_PATH: route})
        program = installed.launch(services, args.address)
        try:
            ready = program.report("ready", args.timeout)
            check(ready == {"version": CURRENT}, name + ": the page comes up in " + CURRENT, ready)
            check(poll(lambda: RELEASE_PATH in server.paths(), 30), name + ": the program asks for the release")
            time.sleep(SETTLE)
            check(program.proc.poll() is None, name + ": the program keeps running")
            check(not program.matching(r"update skipped"), name + ": no update skipped line",
                  program.matching(r"update skipped"))
            check(ARCHIVE_PATH not in server.paths(), name + ": nothing is downloaded", server.paths())
            check(tree_digest(installed.dir) == installed.digest, name + ": the installation is unchanged")
        finally:
            program.stop()
            if failures or args.verbose:
                program.dump(50)


def failing_and_hostile(args, services, server, plain, root):
    origin = server.origin
    attempt_fails(args, services, server, root, "500", {RELEASE_PATH: {"status": 500, "body": "broken"}}, NO_RELEASE)
    attempt_fails(args, services, server, root, "100,000 levels deep",
                  {RELEASE_PATH: {"status": 200, "body_parts": [["[", 100000], ["]", 100000]]}}, TOO_DEEP)
    attempt_fails(args, services, server, root, "200 MiB",
                  {RELEASE_PATH: {"status": 200, "body_parts": [[" ", 200 << 20]], "length": False}}, TOO_LARGE)

    # Over plain http the description is valid and its archive would install.
    archive = make_archive(os.path.join(root, "plain.tar.gz"), [
        ("quorvane-desktop-" + NEWER, None, 0o755),
        ("quorvane-desktop-" + NEWER + "/" + PROGRAM, b"#!/bin/sh\n", 0o755),
        ("quorvane-desktop-" + NEWER + "/" + MARKER, b"installed\n", 0o644)])
    plain.set_routes({RELEASE_PATH: json_route(release(NEWER, plain.origin + ARCHIVE_PATH, sign(args.secret_key, archive))),
                      ARCHIVE_PATH: {"status": 200, "body_file": archive}})
    nothing_over_http = lambda name: check(plain.paths() == [], name + ": nothing is fetched over http", plain.paths())
    attempt_fails(args, services, server, root, "redirected to http",
                  {RELEASE_PATH: {"status": 302, "headers": {"Location": plain.origin + RELEASE_PATH}}},
                  SKIPPED + "error sending request for url (" + origin + RELEASE_PATH + "): ", prefix_only=True,
                  extra=nothing_over_http)
    attempt_fails(args, services, server, root, "download redirected to http",
                  {RELEASE_PATH: json_route(release(NEWER, origin + ARCHIVE_PATH, sign(args.secret_key, archive))),
                   ARCHIVE_PATH: {"status": 302, "headers": {"Location": plain.origin + ARCHIVE_PATH}}},
                  SKIPPED + "error sending request for url (" + origin + ARCHIVE_PATH + "): ", prefix_only=True,
                  extra=nothing_over_http)

    program = b"#!/bin/sh\n"
    odd = {
        "top-level files": ([(PROGRAM, program, 0o755), ("VERSION", NEWER.encode(), 0o644), (MARKER, b"x\n", 0o644)],
                            "the archive entry `" + PROGRAM + "` is not inside the archive's top-level directory"),
        "a link chain leading out": ([("app", None, 0o755), ("app/" + PROGRAM, program, 0o755),
                                      ("app/" + MARKER, b"x\n", 0o644), ("app/s", None, 0o755),
                                      ("app/s/x", ("d/../../z",), 0o777), ("app/s/d", (".",), 0o777)],
                                     "the symbolic link `s/x` of the archive leads outside the extraction directory "
                                     "or through too many links"),
    }
    for name, (entries, text) in odd.items():
        archive = make_archive(os.path.join(root, name.replace(" ", "-") + ".tar.gz"), entries)
        attempt_fails(args, services, server, root, name,
                      {RELEASE_PATH: json_route(release(NEWER, origin + ARCHIVE_PATH, sign(args.secret_key, archive))),
                       ARCHIVE_PATH: {"status": 200, "body_file": archive}}, SKIPPED + text)


def newer_release(args, services, server, root):
    installed = Installed(args, root, "newer")
    marker = os.path.join(installed.base, "new-version-ran")
    top = "quorvane-desktop-" + NEWER
    archive = make_archive(os.path.join(root, "new.tar.gz"), [
        (top, None, 0o755), (top + "/" + PROGRAM, recording_program(marker), 0o755),
        (top + "/VERSION", NEWER.encode(), 0o644), (top + "/" + MARKER, b"installed\n", 0o644)])
    server.set_routes({RELEASE_PATH: json_route(release(NEWER, server.origin + ARCHIVE_PATH,
                                                        sign(args.secret_key, archive))),
                       ARCHIVE_PATH: {"status": 200, "body_file": archive}})
    program = installed.launch(services, args.address)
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
        check(sorted(os.listdir(installed.dir)) == sorted([PROGRAM, "VERSION", MARKER]) and
              open(os.path.join(installed.dir, "VERSION")).read() == NEWER,
              "the installed directory now holds the new version", os.listdir(installed.dir))
        check(os.path.realpath(installed.link) == installed.exe, "the bin/ link still leads to the program")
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
        end_all_under(installed.base)
        if failures or args.verbose:
            program.dump(50)


def killed_at_random(args, services, server, root):
    """Each run starts the installed program with a release on offer whose
    tree differs from the installed one (the two trees take turns, and both
    hold the real program) and kills it at a random point after its archive
    was asked for. The first run is not killed: it measures how long an
    attempt takes from there to the exit."""
    installed = Installed(args, root, "killed")
    top = "quorvane-desktop-" + NEWER
    trees = {}
    for name, extra in [("installed", []), ("released", [(top + "/VERSION", NEWER.encode(), 0o644)])]:
        entries = [(top, None, 0o755), (top + "/" + PROGRAM, installed.exe, 0o755),
                   (top + "/" + MARKER, os.path.join(installed.dir, MARKER), 0o644)] + extra
        archive = make_archive(os.path.join(root, "kill-%s.tar.gz" % name), entries, compresslevel=1)
        staging = os.path.join(root, "kill-staging-" + name)
        with tarfile.open(archive) as tar:
            tar.extractall(staging)
        trees[tree_digest(os.path.join(staging, top))] = (name, {
            RELEASE_PATH: json_route(release(NEWER, server.origin + ARCHIVE_PATH, sign(args.secret_key, archive))),
            ARCHIVE_PATH: {"status": 200, "body_file": archive}})
    check(installed.digest in trees, "the installed tree is one of the two")
    seed = random.randrange(1 << 30)
    print("kill runs: seed %d" % seed, flush=True)
    rng = random.Random(seed)
    span = None
    left = []
    seen = {"kept": 0, "replaced": 0, "left work directories": 0}
    for run in range(KILL_RUNS + 1):
        before = tree_digest(installed.dir)
        offered = next(d for d in trees if d != before)
        server.set_routes(trees[offered][1])
        program = installed.launch(services, args.address)
        try:
            asked = poll(lambda: ARCHIVE_PATH in server.paths(), args.timeout, 0.005)
            started = time.monotonic()
            if not check(asked, "run %d: the program asks for the archive" % run):
                break
            # The clean-up comes before the check, so it is done by now.
            gone = [p for p in left if os.path.lexists(p)]
            check(not gone, "run %d: the work directories of the killed run before are gone" % run, gone)
            if span is None:
                check(program.wait(60) == 0, "run %d (not killed): the update ends with exit status 0" % run)
                span = time.monotonic() - started
                print("an attempt takes %.2f s from the archive request to the exit" % span, flush=True)
            else:
                time.sleep(rng.uniform(0, span * 1.1))
        finally:
            program.stop()
            end_all_under(installed.base)
        after = tree_digest(installed.dir)
        if not check(after in (before, offered), "run %d: the installation is wholly the old or wholly the new tree"
                     % run, os.listdir(installed.dir) if after else "missing"):
            break
        left = installed.leftovers()
        seen["kept" if after == before else "replaced"] += 1
        seen["left work directories"] += bool(left)
    print("kill runs: %s" % ", ".join("%s %d" % item for item in seen.items()), flush=True)

    # The next attempt, with nothing on offer, leaves no stale work directory.
    server.set_routes({RELEASE_PATH: {"status": 204}})
    program = installed.launch(services, args.address)
    try:
        check(poll(lambda: RELEASE_PATH in server.paths(), args.timeout), "the next attempt asks for the release")
        check(installed.leftovers() == [], "the next attempt leaves no stale work directory", installed.leftovers())
        check(program.proc.poll() is None, "and the program keeps running")
    finally:
        program.stop()
        end_all_under(installed.base)


def run(args):
    root = tempfile.mkdtemp(prefix="qv-update-e2e-")
    services = server = plain = None
    try:
        # A fresh certificate authority at the path the test build trusts.
        shutil.rmtree(args.tls, ignore_errors=True)
        os.makedirs(args.tls)
        subprocess.run(["sh", os.path.join(args.updater_testdata, "make_test_ca.sh"), args.tls, args.address],
                       check=True, timeout=60)
        server = UpdateServer(args.updater_testdata, root, "https", args.address, args.port, args.tls)
        plain = UpdateServer(args.updater_testdata, root, "http", args.address)
        services = Services(browser=False)
        build_tree(args, services, server, root)
        nothing_newer(args, services, server, root)
        failing_and_hostile(args, services, server, plain, root)
        newer_release(args, services, server, root)
        killed_at_random(args, services, server, root)
    finally:
        if services:
            services.close()
        for s in (server, plain):
            if s:
                s.close()
        shutil.rmtree(root, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the test program in the build tree")
    parser.add_argument("--install", nargs=3, required=True, metavar=("CMAKE", "BUILD_DIR", "COMPONENT"),
                        help="how to install the test program")
    parser.add_argument("--address", required=True, help="the loopback address built into the program")
    parser.add_argument("--port", type=int, required=True, help="the update server port built into the program")
    parser.add_argument("--secret-key", required=True, help="minisign secret key whose public half is built in")
    parser.add_argument("--tls", required=True, help="directory of the certificate authority the program trusts")
    parser.add_argument("--updater-testdata", required=True, help="the updater's test server and CA script")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--verbose", action="store_true")
    sys.exit(run(parser.parse_args()))
