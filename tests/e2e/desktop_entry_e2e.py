#!/usr/bin/env python3
"""The desktop entry, as a session without a desktop environment uses it.

With the program running, installs its desktop entry and icon for the
session's user with scripts/install-desktop-entry, checks that the entry is
valid and named after the application id and that it handles the
application's scheme, then opens a URL of the scheme with xdg-open, which in
such a session reads the entry itself: the URL reaches the running page as
the opened-URL event. The installed icon is the one the program's window
carries.
"""
import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache files next to the sources
from harness import HERE, check, main_window, session

APP_ID = "com.vantorell.quorvane.desktop"
ENTRY = APP_ID + ".desktop"
INSTALLER = os.path.join(HERE, "..", "..", "scripts", "install-desktop-entry")
OPENED = "quorvane-desktop://oauth-callback?state=e2e-d35k"
# What tells xdg-open (and xdg-mime) which desktop environment runs; none here.
DESKTOP_MARKERS = ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_SESSION_DESKTOP", "GNOME_DESKTOP_SESSION_ID",
                   "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG",
                   "BROWSER"]


def run_tool(env, *args):
    try:
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(e.cmd, None, e.stdout or "", "timed out")


def png_pixels(path):
    """The PNG's pixels as RGBA bytes, decoded by ImageMagick."""
    out = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, timeout=30)
    return out.stdout if out.returncode == 0 else None


def window_icon(services, window):
    """The window's _NET_WM_ICON as (width, height, RGBA bytes), or None."""
    out = services.x("xprop", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
    try:
        values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
    except (IndexError, ValueError):
        return None
    width, height, argb = values[0], values[1], values[2:2 + values[0] * values[1]]
    return width, height, b"".join(bytes([(p >> 16) & 255, (p >> 8) & 255, p & 255, p >> 24]) for p in argb)


def run(services, program, args):
    env = {k: v for k, v in services.env.items() if k not in DESKTOP_MARKERS}
    program_path = os.path.realpath(args.program)
    data = env["XDG_DATA_HOME"]
    entry = os.path.join(data, "applications", ENTRY)
    icon = os.path.join(data, "icons", "hicolor", "32x32", "apps", APP_ID + ".png")

    check(program.report("listening", args.timeout) is True, "the page listens for opened URLs")
    installed = run_tool(env, "bash", INSTALLER, args.program, args.icon)
    check(installed.returncode == 0, "install-desktop-entry succeeds", installed.stderr)
    check(os.path.isfile(entry), "the entry is named after the application id", os.listdir(os.path.dirname(entry)))
    if os.path.isfile(entry):
        with open(entry) as f:
            lines = f.read().splitlines()
        check("Exec=" + program_path + " %u" in lines, "Exec names the program, unquoted as its path needs",
              [line for line in lines if line.startswith("Exec=")])
        check("Icon=" + APP_ID in lines, "the entry names the icon by the application id")
        valid = run_tool(env, "desktop-file-validate", entry)
        check(valid.returncode == 0 and not valid.stdout.strip(), "desktop-file-validate passes",
              valid.stdout + valid.stderr)
    default = run_tool(env, "xdg-mime", "query", "default", "x-scheme-handler/quorvane-desktop")
    check(default.stdout.strip() == ENTRY, "the entry is the scheme's default handler", default.stdout)

    opened = run_tool(env, "xdg-open", OPENED)
    check(opened.returncode == 0, "xdg-open of a scheme URL exits 0", (opened.returncode, opened.stderr))
    got = program.report("open-url", 30)
    check(got == [OPENED], "the URL reaches the running page as the opened-URL event", got)
    check(len(program.matching(r"CONSOLE LOG E2E open-url ")) == 1, "one opened-URL event")
    check(program.proc.poll() is None, "the first instance is still running")

    window = main_window(services)
    shown = window_icon(services, window) if window else None
    pixels = png_pixels(icon) if os.path.isfile(icon) else None
    check(shown is not None and shown[:2] == (32, 32), "the window carries a 32x32 icon", shown and shown[:2])
    check(pixels is not None and shown is not None and pixels == shown[2],
          "the installed icon has the window icon's pixels", pixels and len(pixels))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--icon", required=True, help="the icon PNG the build writes")
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--verbose", action="store_true")
    sys.exit(session(parser.parse_args(), run))
