#!/usr/bin/env python3
"""Secure storage through the page, against a real keyring.

Runs the program under a virtual display with a private session bus on
which an unlocked keyring daemon runs. The test page writes, reads and
deletes through the storage commands and reports every answer; this script
compares them and then reads the keychain items from outside with
secret-tool, which shows the layout: a manifest item under the key and the
value's chunk items.
"""
import hashlib
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache files next to the sources
from harness import main, check, main_window

SERVICE = "com.vantorell.quorvane.desktop"
RESERVED = "secure storage keys under native. are reserved for native code"
BAD_KEY = "secure storage keys are 1 to 200 bytes without '#'"
TOO_LONG = "secure storage values are at most 16384 bytes, not 16385"
NUL_KEY = "secure storage keys cannot contain the character U+0000"
BIG = ("\u20ac" * 5461 + "x").encode()  # the page's 16384-byte value
NULL = {"ok": True, "value": None}


def refused(text):
    return {"ok": False, "error": text}


EXPECTED = {
    "write big": NULL,
    "read big": {"ok": True, "same": True, "length": 5462},
    "write empty": NULL,
    "read empty": {"ok": True, "value": ""},
    "read never written": NULL,
    "delete never written": NULL,
    "write gone": NULL,
    "delete gone": NULL,
    "read gone": NULL,
    "write reserved": refused(RESERVED),
    "read reserved": refused(RESERVED),
    "delete reserved": refused(RESERVED),
    "write reserved, over-long": refused(RESERVED),
    "write over-long": refused(TOO_LONG),
    "read over-long": NULL,
    "write #": refused(BAD_KEY),
    "read #": refused(BAD_KEY),
    "delete #": refused(BAD_KEY),
    "read number": NULL,
    "write nul": refused(NUL_KEY),
    "read nul": refused(NUL_KEY),
}


def lookup(services, account):
    """The bytes of the keychain item, or None when there is none."""
    r = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account", account], env=services.env,
                       capture_output=True, timeout=30)
    return r.stdout if r.returncode == 0 else None


def run(services, program, args):
    answers = program.report("storage", args.timeout)
    if not check(answers is not None, "the page reported its storage calls"):
        return
    for name, expected in EXPECTED.items():
        check(answers.get(name) == expected, "%s answers %s" % (name, expected), answers.get(name))
    number = answers.get("write number", {})
    error = str(number.get("error"))
    check(number.get("ok") is False and "`value`" in error and "`secure_storage_write`" in error,
          "a number as value is refused naming `value` and `secure_storage_write`", number)

    # The layout, read from outside.
    manifest = lookup(services, "e2e.big")
    check(manifest == ("v2:0:8:" + hashlib.sha256(BIG).hexdigest()).encode(),
          "the 16384-byte value's manifest names generation 0, 8 chunks and its digest", manifest)
    chunks = [lookup(services, "e2e.big#0.%d" % i) for i in range(9)]
    check(all(c is not None and len(c) == 2048 for c in chunks[:8]) and b"".join(chunks[:8]) == BIG
          and chunks[8] is None, "its 8 chunk items of 2048 bytes join to the value")
    check(lookup(services, "e2e.empty") == ("v2:0:0:" + hashlib.sha256(b"").hexdigest()).encode()
          and lookup(services, "e2e.empty#0.0") is None,
          "the empty value has a manifest of 0 chunks and no chunk item")
    for account in ["e2e.gone", "e2e.gone#0.0", "e2e.gone#0.1", "e2e.long", "e2e.number", "e2e.never"]:
        check(lookup(services, account) is None, "no item " + account)

    window = main_window(services)
    if window:
        services.close_window(window)
    code = program.wait(20)
    check(code == 0, "the program exits 0 when its window is closed", code)


if __name__ == "__main__":
    main(__doc__, run, keyring=True)
