#!/usr/bin/env python3
"""The desktop entry and icon that install-desktop-entry and `cmake --install` write.

A table of program paths, each with the Exec value the freedesktop.org Desktop
Entry Specification gives for it: every entry passes desktop-file-validate, and
GLib, launching it with a URL, runs the program at exactly that path with the
URL as its one argument (not for paths holding a %, whose doubled form GLib
looks up unexpanded and so never finds). Paths that no entry can carry are
refused with a text. `cmake --install` writes the entry for the installed
program, under DESTDIR too.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache files next to the sources
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import check, finish

APP_ID = "com.vantorell.quorvane.desktop"
URL = "quorvane-desktop://oauth-callback?state=t-91c2"

# Directory below the temporary root (which needs no quoting), the Exec value
# for <root>/<directory>/quorvane-desktop with {root} in it.
TABLE = [
    ("plain", "{root}/plain/quorvane-desktop"),
    ("a=b,c+d@e:f-g_h.i", "{root}/a=b,c+d@e:f-g_h.i/quorvane-desktop"),
    ("ünïcødé", "{root}/ünïcødé/quorvane-desktop"),
    ("with space", '"{root}/with space/quorvane-desktop"'),
    ("it's", '"{root}/it\'s/quorvane-desktop"'),
    ('say "hi"', r'"{root}/say \\"hi\\"/quorvane-desktop"'),
    ("back`tick", r'"{root}/back\\`tick/quorvane-desktop"'),
    ("$HOME", r'"{root}/\\$HOME/quorvane-desktop"'),
    ("back\\slash", r'"{root}/back\\\\slash/quorvane-desktop"'),
    ("~<>|&;*?#()", '"{root}/~<>|&;*?#()/quorvane-desktop"'),
    ("100%", "{root}/100%%/quorvane-desktop"),
    ("%u", "{root}/%%u/quorvane-desktop"),
    ("50% $off", r'"{root}/50%% \\$off/quorvane-desktop"'),
]

REFUSED = [
    (b"/opt/new\nline/quorvane-desktop", "control character"),
    (b"/opt/tab\tbed/quorvane-desktop", "control character"),
    (b"/opt/\xff\xfe/quorvane-desktop", "not UTF-8"),
    (b"relative/quorvane-desktop", "must be absolute"),
]

def exec_value(entry):
    with open(entry, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Exec="):
                return line[len("Exec="):].rstrip("\n")
    return None


def validates(entry):
    out = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=30)
    return out.returncode == 0 and not out.stdout.strip(), out.stdout + out.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_installed(data, exec_expected, icon, what):
    """The entry and icon below the data directory; the entry's path."""
    entry = os.path.join(data, "applications", APP_ID + ".desktop")
    installed_icon = os.path.join(data, "icons", "hicolor", "32x32", "apps", APP_ID + ".png")
    if not check(os.path.isfile(entry), what + ": the entry is named after the application id"):
        return None
    check(exec_value(entry) == exec_expected + " %u", what + ": Exec value", exec_value(entry))
    ok, text = validates(entry)
    check(ok, what + ": desktop-file-validate passes", text)
    check(os.path.isfile(installed_icon) and read(installed_icon) == read(icon), what + ": the icon is installed")
    return entry


def launched_by_glib(entry, program, record):
    """What the program at `program` was started with when GLib launched the entry."""
    with open(program, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + record + ".tmp && mv " + record + ".tmp " + record +
                "\n")
    os.chmod(program, 0o755)
    if os.path.exists(record):
        os.remove(record)
    subprocess.run(["gio", "launch", entry, URL], capture_output=True, timeout=30)
    deadline = time.monotonic() + 10
    while not os.path.exists(record) and time.monotonic() < deadline:
        time.sleep(0.05)
    if not os.path.exists(record):
        return None
    with open(record, encoding="utf-8") as f:
        return f.read().splitlines()


def test_table(args, root):
    record = os.path.join(root, "launched.txt")
    for n, (directory, expected) in enumerate(TABLE):
        program = os.path.join(root, directory, "quorvane-desktop")
        os.makedirs(os.path.dirname(program), exist_ok=True)
        data = os.path.join(root, "data-%d" % n)
        out = subprocess.run(["bash", args.installer, "--into", data, program, args.icon], capture_output=True,
                             text=True, timeout=30)
        if not check(out.returncode == 0, "%r: written" % directory, out.stderr):
            continue
        entry = check_installed(data, expected.format(root=root), args.icon, repr(directory))
        check(sorted(out.stdout.splitlines()) == sorted(os.path.join(data, p) for p in [
            "applications/" + APP_ID + ".desktop", "icons/hicolor/32x32/apps/" + APP_ID + ".png"]),
            "%r: the files written are printed" % directory, out.stdout)
        if entry and "%" not in directory:
            got = launched_by_glib(entry, program, record)
            check(got == [program, URL], "%r: GLib runs the program with the URL" % directory, got)


def test_refused(args, root):
    for n, (program, reason) in enumerate(REFUSED):
        data = os.path.join(root, "refused-%d" % n)
        out = subprocess.run([b"bash", os.fsencode(args.installer), b"--into", os.fsencode(data), program,
                              os.fsencode(args.icon)], capture_output=True, timeout=30)
        stderr = out.stderr.decode(errors="replace")
        check(out.returncode == 1 and stderr.startswith("install-desktop-entry: ") and reason in stderr,
              "%r is refused: %s" % (program, reason), (out.returncode, stderr))
        check(not os.path.exists(data), "%r: nothing is written" % program)


def test_cmake_install(args, root):
    prefix = os.path.join(root, 'pre fix "$x"')
    stage = os.path.join(root, "stage")
    for what, destdir, prefix, expected in [
        ("a prefix to quote", None, prefix, r'"{}/pre fix \\"\\$x\\"/lib/quorvane-desktop/quorvane-desktop"'
         .format(root)),
        ("DESTDIR", stage, "/opt/quorvane", "/opt/quorvane/lib/quorvane-desktop/quorvane-desktop"),
    ]:
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        out = subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix, "--component",
                              "desktop-entry"], env=env, capture_output=True, text=True, timeout=60)
        if not check(out.returncode == 0, what + ": cmake --install succeeds", out.stdout + out.stderr):
            continue
        data = (destdir or "") + os.path.join(prefix, "share")
        check_installed(data, expected, args.icon, what)
        manifest = os.path.join(args.build, "install_manifest_desktop-entry.txt")
        listed = read(manifest).decode().splitlines() if os.path.exists(manifest) else []
        check(os.path.join(data, "applications", APP_ID + ".desktop") in listed,
              what + ": the entry is in the install manifest", listed)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--installer", required=True, help="scripts/install-desktop-entry")
    parser.add_argument("--icon", required=True, help="the icon PNG the build writes")
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True, help="the build directory to install from")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="qv-entry-")
    try:
        test_table(args, root)
        test_refused(args, root)
        test_cmake_install(args, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
