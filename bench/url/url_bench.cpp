// Parses a table of URLs (one a line) in passes and prints the median time of
// one URL over the passes, the number that parsed and a digest of their
// serialisations, so that two builds of the parser can be timed against each
// other and shown to agree. It uses only the parser's core, which earlier
// revisions have too: run_bench.py builds it against one of those.
//
// Usage: bench_url TABLE [PASSES]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/url/url_record.hpp"

namespace {

std::uint64_t fnv1a(std::uint64_t h, std::string_view s) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s TABLE [PASSES]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::string> table;
    for (std::string line; std::getline(in, line);) table.push_back(line);
    const int passes = argc == 3 ? std::max(1, std::atoi(argv[2])) : 15;
    if (table.empty()) {
        std::fprintf(stderr, "empty table: %s\n", argv[1]);
        return 2;
    }

    std::uint64_t digest = 0xCBF29CE484222325ull;
    std::size_t parsed = 0;
    std::vector<double> ns_per_url;
    for (int pass = 0; pass <= passes; ++pass) {  // the first pass warms up and checks
        const auto start = std::chrono::steady_clock::now();
        for (const auto& input : table) {
            url::detail::UrlRecord record;
            std::string_view error;
            const bool ok = url::detail::parse_url(input, record, error);
            if (pass == 0) {
                parsed += ok;
                digest = fnv1a(digest, ok ? std::string_view(record.href) : std::string_view("\n!"));
            }
        }
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        if (pass > 0) ns_per_url.push_back(took.count() / static_cast<double>(table.size()));
    }
    std::sort(ns_per_url.begin(), ns_per_url.end());
    std::printf("urls %zu parsed %zu digest %016llx ns_per_url %.1f\n", table.size(), parsed,
                static_cast<unsigned long long>(digest), ns_per_url[ns_per_url.size() / 2]);
    return 0;
}
