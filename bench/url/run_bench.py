#!/usr/bin/env python3
"""The URL parser over a table of 10,000 mixed ASCII and non-ASCII URLs: the
current build (ICU's UTS 46 in the host step) against the revision before it
(libidn2), alternating before, after, before, after in one run.

The earlier revision's platform/url and platform/base are taken from git into a
temporary directory and built with the same bench program, compiler and flags
as the current one; only that build needs libidn2's headers, the product does
not. Each run parses the whole table in passes after a warm-up pass and reports
the median time per URL; the ratio is after/before, pair by pair. Both builds
must give the same serialisations (their digests are compared).
"""
import argparse
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LIMIT = 1.2

ASCII_WORDS = ["example", "www", "api", "cdn-3", "static", "mail", "Service", "docs", "shop", "news", "EXAMPLE",
               "login", "media", "eu-west", "a", "status"]
ASCII_TLDS = ["com", "org", "net", "io", "co.uk", "de", "travel", "COM"]
UNICODE_WORDS = ["bücher", "münchen", "straße", "пример", "испытание", "例え", "中文", "δοκιμή", "ελληνικά",
                 "مثال", "דוגמה", "हिन्दी", "한국어", "ไทย", "ÉCOLE", "ｅｘａｍｐｌｅ", "café", "日本語", "résumé",
                 "tiếng-việt"]
UNICODE_TLDS = ["com", "de", "рф", "中国", "org", "jp"]
PATHS = ["/", "/index.html", "/a/b/c", "/search", "/docs/guide/intro", "/путь/к/файлу", "/%E2%82%AC/x",
         "/img/logo.png", "/a/./b/../c", ""]
QUERIES = ["", "", "?q=url", "?q=Grüße&lang=de", "?page=2&sort=desc", "?x=%20y"]
FRAGMENTS = ["", "", "", "#top", "#section-2"]


def make_table(count, seed=11):
    """Half the URLs have an all-ASCII host, half a host with non-ASCII labels."""
    rng = random.Random(seed)
    table = []
    for i in range(count):
        if i % 2 == 0:
            labels = [rng.choice(ASCII_WORDS) for _ in range(rng.randint(1, 3))] + [rng.choice(ASCII_TLDS)]
        else:
            labels = [rng.choice(UNICODE_WORDS) for _ in range(rng.randint(1, 2))]
            if rng.random() < 0.3:
                labels.insert(0, rng.choice(ASCII_WORDS).lower())
            labels.append(rng.choice(UNICODE_TLDS))
        host = ".".join(labels)
        scheme = rng.choice(["https", "https", "http", "wss"])
        user = "user:pass@" if rng.random() < 0.1 else ""
        port = ":" + str(rng.choice([8080, 443, 8443])) if rng.random() < 0.15 else ""
        table.append(f"{scheme}://{user}{host}{port}{rng.choice(PATHS)}{rng.choice(QUERIES)}{rng.choice(FRAGMENTS)}")
    return table


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], check=True, capture_output=True, text=True).stdout.strip()


def baseline_revision():
    """The parent of the last commit that changed how often platform/url's build names libidn2."""
    switch = git("log", "-1", "--format=%H", "-S", "libidn2", "--", "platform/url/CMakeLists.txt")
    if not switch:
        sys.exit("no commit in this history removes libidn2 from platform/url; give --baseline")
    return git("rev-parse", switch + "^")


def build_baseline(rev, work, cxx, cxxflags):
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "platform/url", "platform/base"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", work], input=archive, check=True)
    if "libidn2" not in open(os.path.join(work, "platform/url/CMakeLists.txt")).read():
        sys.exit(f"revision {rev} does not build platform/url with libidn2")
    idn2 = subprocess.run(["pkg-config", "--cflags", "--libs", "libidn2"], capture_output=True, text=True)
    if idn2.returncode != 0:
        sys.exit("the baseline build needs libidn2's headers (apt-get install libidn2-dev); the product does not")
    url = os.path.join(work, "platform/url")
    program = os.path.join(work, "bench_url_before")
    command = [cxx, *shlex.split(cxxflags), "-std=c++23", "-I", work, os.path.join(HERE, "url_bench.cpp"),
               os.path.join(url, "url_parser.cpp"), os.path.join(url, "host.cpp"), os.path.join(url, "idna.cpp"),
               os.path.join(work, "platform/base/text.cpp"), *shlex.split(idn2.stdout), "-o", program]
    subprocess.run(command, check=True)
    return program


def one_run(program, table, passes):
    out = subprocess.run([program, table, str(passes)], check=True, capture_output=True, text=True).stdout.split()
    fields = dict(zip(out[0::2], out[1::2]))
    return float(fields["ns_per_url"]), fields["digest"], int(fields["parsed"]), int(fields["urls"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--after", required=True, help="the bench program built against the current parser")
    parser.add_argument("--cxx", default="g++")
    parser.add_argument("--cxxflags", default="-O2 -DNDEBUG", help="the flags the current build was made with")
    parser.add_argument("--baseline", help="revision to compare against (default: the one before the switch)")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--passes", type=int, default=15)
    parser.add_argument("--urls", type=int, default=10000)
    args = parser.parse_args()

    rev = args.baseline or baseline_revision()
    work = tempfile.mkdtemp(prefix="qv-url-bench-")
    try:
        before = build_baseline(rev, work, args.cxx, args.cxxflags)
        table = os.path.join(work, "table.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write("\n".join(make_table(args.urls)) + "\n")

        times = {"before": [], "after": []}
        digests = {}
        for _ in range(args.rounds):
            for name, program in (("before", before), ("after", args.after)):
                ns, digest, parsed, urls = one_run(program, table, args.passes)
                times[name].append(ns)
                digests[name] = (digest, parsed, urls)
        ratios = [a / b for a, b in zip(times["after"], times["before"])]

        print(f"baseline {rev[:12]} (libidn2) against {args.after} (ICU); {args.urls} URLs, "
              f"{args.rounds} rounds of before/after, each the median of {args.passes} passes")
        for name in ("before", "after"):
            digest, parsed, urls = digests[name]
            med = statistics.median(times[name])
            print(f"  {name:6}: median {med:8.1f} ns per URL ({med * urls / 1e6:6.2f} ms per table), "
                  f"{parsed} of {urls} parsed, digest {digest}")
        print(f"  after/before: median {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f});"
              f" limit {LIMIT}")
        if digests["before"] != digests["after"]:
            print("  the two builds serialise the table differently: the timings do not compare like with like")
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
