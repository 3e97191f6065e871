#!/bin/sh
# Builds the URL fuzz target with clang's libFuzzer and sanitizers and runs it
# for a bounded time, seeded with the inputs of the conformance data.
# Usage: run_fuzz.sh [work-dir] [seconds]    (exit 77: clang++ is missing)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-${TMPDIR:-/tmp}/qv-url-fuzz}
seconds=${2:-60}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: skipping the URL fuzz run"
    exit 77
fi
mkdir -p "$work/corpus"

clang++ -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" $(pkg-config --cflags icu-uc) \
    "$here/url_fuzz.cpp" "$here/url_parser.cpp" "$here/host.cpp" "$here/idna.cpp" "$here/../base/text.cpp" \
    $(pkg-config --libs icu-uc) -o "$work/url_fuzz"

# One seed file per input of the test data (hosts as https URLs).
seed_script='
import json, os, sys
data, out = sys.argv[1], sys.argv[2]
n = 0
def put(s):
    global n
    with open(os.path.join(out, "seed-%05d" % n), "wb") as f:
        f.write(s.encode("utf-8", "surrogatepass"))
    n += 1
for c in json.load(open(os.path.join(data, "urltestdata.json"), encoding="utf-8")):
    if isinstance(c, dict): put(c["input"])
for name in ("toascii.json", "IdnaTestV2.json"):
    for c in json.load(open(os.path.join(data, name), encoding="utf-8")):
        if isinstance(c, dict): put("https://" + c["input"] + "/x")
'
if command -v python3 >/dev/null 2>&1; then
    python3 -c "$seed_script" "$here/testdata" "$work/corpus"
else
    echo "python3 not found: fuzzing without seeds"
fi

cd "$work"
exec ./url_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 corpus
