#!/usr/bin/env python3
"""The drag script on the page's title band, driven with the pointer.

A double click on the element marked data-drag-region toggles maximize (the
window starts maximized, so the first one restores it and the second
maximizes it again); a press and move on the band of the restored window
starts a window move, so the window ends up somewhere else.
"""
import sys
import time

sys.dont_write_bytecode = True  # no cache files next to the sources
from harness import main, check, geometry, main_window, poll, window_state

MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}
BAND = (420, 24)  # inside the 48-pixel header, left of its button, right of its text


def maximized(services, window):
    return MAXIMIZED <= window_state(services, window)


def double_click(services, window):
    services.x("xdotool", "mousemove", "--window", window, str(BAND[0]), str(BAND[1]))
    time.sleep(0.2)
    services.x("xdotool", "click", "--repeat", "2", "--delay", "120", "1")


def run(services, program, args):
    # The page's scripts are in once it has reported a step.
    check(program.report("listening", args.timeout) is True, "the page is up")
    window = main_window(services)
    if not check(window is not None, "the main window is visible"):
        return
    check(poll(lambda: maximized(services, window), 10), "the window starts maximized")
    services.x("xdotool", "windowactivate", "--sync", window)

    double_click(services, window)
    check(poll(lambda: not maximized(services, window), 10), "a double click on the band restores the window",
          window_state(services, window))

    # Press, move in steps, release: the window manager moves the window.
    # The pauses keep the press from counting as a third click, and give
    # the move request time to reach the window manager while the button
    # is still down.
    time.sleep(1.0)
    before = geometry(services, window)
    services.x("xdotool", "mousemove", "--window", window, str(BAND[0]), str(BAND[1]))
    services.x("xdotool", "mousedown", "1")
    time.sleep(1.0)
    for _ in range(10):
        services.x("xdotool", "mousemove_relative", "--", "15", "10")
        time.sleep(0.1)
    services.x("xdotool", "mouseup", "1")
    def moved():
        g = geometry(services, window)
        return g if g and before and g[:2] != before[:2] else None
    after = poll(moved, 10)
    check(after is not None and before is not None and after[0] > before[0] and after[1] > before[1],
          "a press and move on the band moves the window along with the pointer",
          (before, geometry(services, window)))

    time.sleep(1.0)
    double_click(services, window)
    check(poll(lambda: maximized(services, window), 10), "a second double click maximizes it again",
          window_state(services, window))
    check(program.proc.poll() is None, "the program is still running")


if __name__ == "__main__":
    main(__doc__, run, keyring=True)
