#!/usr/bin/env python3
"""The three floors in one run: start-up (with its trace), asset serving and
secure storage, each against its baseline measured in the same run, then the
ratios together. Run it from a release build configured with
-DQV_TEST_BUILD=ON (the benchmark pages report on the console), under the
benchmark lock:

  flock /tmp/qv-bench.lock bench/run_all.py --build build/release
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(title, command):
    print("==== " + title, flush=True)
    out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(out.stdout, end="", flush=True)
    if out.returncode != 0:
        sys.exit("%s failed with status %d" % (title, out.returncode))
    return out.stdout.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the release build directory")
    parser.add_argument("--runs", type=int, default=12, help="interleaved rounds of each benchmark")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    py = sys.executable

    startup = run("start-up", [py, os.path.join(HERE, "startup", "run_bench.py"),
                               "--program", os.path.join(build, "bench/startup/quorvane-desktop-bench"),
                               "--minimal", os.path.join(build, "bench/startup/bench_startup_minimal"),
                               "--page", os.path.join(HERE, "startup", "page"), "--runs", str(args.runs)])
    assets = run("asset serving", [py, os.path.join(HERE, "assets", "run_bench.py"),
                                   "--program", os.path.join(build, "bench/assets/quorvane-desktop-assets-bench"),
                                   "--raw", os.path.join(build, "bench/assets/bench_assets_raw"),
                                   "--runs", str(args.runs)])
    storage = run("secure storage", [os.path.join(ROOT, "tests/keyring/with-keyring.sh"),
                                     os.path.join(build, "bench/secure_storage/secure_storage_bench"),
                                     str(args.runs)])

    print("==== ratios against the baselines of this run")
    for line in startup:
        if line.startswith("start-up ratio"):
            print("  " + line)
    for line in assets:
        if " ratio " in line or line.startswith("asset fetch ratio"):
            print("  " + line.strip())
    for line in storage:
        if "ratio" in line:
            print("  " + line.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
