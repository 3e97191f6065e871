#!/usr/bin/env python3
"""Writes the asset benchmark's page: index.html, fetch.js and four
minified-script-like assets of 10 KiB, 100 KiB, 1 MiB and 5 MiB (a fixed
seed, so every build embeds the same bytes).

Usage: make_page.py <output directory>
"""
import os
import random
import sys

SIZES = {"10k": 10 << 10, "100k": 100 << 10, "1m": 1 << 20, "5m": 5 << 20}
KEYWORDS = ["function", "return", "var", "const", "let", "if", "else", "for", "new", "this", "null",
            "void 0", "typeof", "instanceof", "throw", "case", "break"]
PUNCTUATION = ["(", ")", "{", "}", ";", ",", ".", "=", "===", "!==", "&&", "||", "?", ":", "=>", "[", "]",
               "+", "-", "*"]
LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$"


def script(size, rng):
    """Text that compresses like a bundler's output: a skewed vocabulary of
    identifiers, keywords, literals and punctuation."""
    names = ["".join(rng.choice(LETTERS) for _ in range(rng.randint(1, 12))) for _ in range(4000)]
    parts, length = [], 0
    while length < size:
        pick = rng.randrange(100)
        if pick < 40:
            part = names[int(len(names) * rng.random() ** 3)]
        elif pick < 52:
            part = rng.choice(KEYWORDS) + " "
        elif pick < 88:
            part = rng.choice(PUNCTUATION)
        elif pick < 94:
            part = str(rng.randrange(10000))
        else:
            part = '"%s-%d"' % (rng.choice(names), rng.randrange(100))
        parts.append(part)
        length += len(part)
    return "".join(parts)[:size]


def write_if_changed(path, data):
    """Leaves an unchanged file alone, so the build does not embed it again."""
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(os.path.join(out, "assets"), exist_ok=True)
    for name in ("index.html", "fetch.js"):
        with open(os.path.join(here, "page", name), "rb") as f:
            write_if_changed(os.path.join(out, name), f.read())
    rng = random.Random(20240611)
    for name, size in SIZES.items():
        write_if_changed(os.path.join(out, "assets", "asset-%s.js" % name), script(size, rng).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
