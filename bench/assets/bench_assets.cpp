// Serves an 8 MB script through the asset object and the serving function and
// compares that with a bare one-shot Brotli decode of the same stream into a
// buffer allocated once. Both decode the same bytes, so the ratio shows what the
// chunkwise streaming, the fresh buffer and the look-ups cost.
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/config/assets/asset_gen.hpp"
#include "platform/base/diagnostics.hpp"
#include "platform/framework/assets/serve.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 8 * 1,048,576 = 8,388,608 bytes.
constexpr std::size_t kScriptBytes = 8u << 20;
// An odd count, so the median is one measured round: the eighth of 15 sorted times.
constexpr int kRounds = 15;

// Minified-bundle-like text: a Zipf-ish vocabulary of identifiers, keywords,
// string and number literals, and punctuation, so it compresses like real chunks.
std::string make_script(std::size_t size) {
    // The fixed seed yields the same script on each run, which keeps stored sizes and timings
    // comparable.
    std::mt19937_64 random(20240611);
    const char* const keywords[] = {"function", "return", "var", "const", "let", "if", "else", "for", "new",
                                    "this", "null", "void 0", "typeof", "instanceof", "throw", "case", "break"};
    const char* const punctuation[] = {"(", ")", "{", "}", ";", ",", ".", "=", "===", "!==", "&&", "||", "?",
                                       ":", "=>", "[", "]", "+", "-", "*"};
    std::vector<std::string> identifiers;
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$";
    for (int i = 0; i < 4000; ++i) {
        std::string name;
        const int length = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < length; ++k) name.push_back(letters[random() % letters.size()]);
        identifiers.push_back(name);
    }
    std::string text;
    // The loop can overshoot by one token at most, and the longest is a quoted string of 17 bytes
    // (12 letters, a dash, two digits, two quotes), so 64 spare bytes avoid a reallocation.
    text.reserve(size + 64);
    while (text.size() < size) {
        // The bounds are cumulative: 40% identifiers, 12% keywords, 36% punctuation, 6% numbers
        // and 6% quoted strings.
        const auto pick = random() % 100;
        if (pick < 40) {
            // Zipf-like: small indices far more often.
            const double u = std::generate_canonical<double, 32>(random);
            // Cubing u, which is below 1, favours the front and keeps the index in range: u = 0.5
            // gives 4000 * 0.125 = 500, so half of the draws fall on the first 500 names.
            text += identifiers[static_cast<std::size_t>(identifiers.size() * u * u * u)];
        } else if (pick < 52) {
            text += keywords[random() % std::size(keywords)];
            text.push_back(' ');
        } else if (pick < 88) {
            text += punctuation[random() % std::size(punctuation)];
        } else if (pick < 94) {
            text += std::to_string(random() % 10000);
        } else {
            text += "\"" + identifiers[random() % identifiers.size()] + "-" + std::to_string(random() % 100) + "\"";
        }
    }
    // Cuts the last token where needed, so that the length is exact.
    text.resize(size);
    return text;
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty; with an even
// count the upper of the two middle values is returned.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    using namespace framework::assets;
    const std::string script = make_script(kScriptBytes);
    // Only a view of the script's bytes, so the script must stay alive and unchanged while it is
    // used.
    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(script.data()), script.size());

    const auto compress_start = Clock::now();
    auto compressed = app::config::assets::compress(content, QV_ASSET_QUALITY, "/big.js");
    const double compress_seconds = std::chrono::duration<double>(Clock::now() - compress_start).count();
    if (!compressed) base::fatal(compressed.error().text);
    const std::vector<std::uint8_t>& stream = *compressed;

    const std::vector<std::string> keys{"/index.html", "/_expo/static/js/web/big.js"};
    auto map = app::config::assets::build_perfect_hash(keys);
    if (!map) base::fatal(map.error().text);
    std::vector<AssetEntry> entries;
    // Entries are laid out in the order of the hash's slots, not of the keys, so that a slot
    // number found by hashing leads to the right entry. Both keys share the one compressed stream.
    for (std::size_t index : map->slots) entries.push_back(AssetEntry{keys[index], stream});
    const EmbeddedAssets assets(AssetTable{{map->hash_seed, map->displacements, entries}, {}, {}});
    framework::Csp policy;
    policy.emplace("script-src", "'self'");

    // Filled with zeros here, outside the timings, so the bare decode pays neither for the
    // allocation nor for the first touch of the memory.
    std::vector<std::uint8_t> buffer(script.size());
    std::vector<double> serve_times, bare_times;
    // Both ways are timed in each round, so a slow spell of the machine tends to hit both.
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        const Response response = serve(assets, policy, "/_expo/static/js/web/big.js");
        // The time is taken before the checks, and the response is freed only at the end of the
        // round, so neither counts as serving.
        serve_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (response.status != 200 || response.body.size() != script.size()) base::fatal("serve gave a wrong answer");

        start = Clock::now();
        // In and out: the buffer's capacity before the call, the decoded length after it. It is
        // therefore set anew in each round.
        std::size_t size = buffer.size();
        const auto result = BrotliDecoderDecompress(stream.size(), stream.data(), &size, buffer.data());
        bare_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != script.size()) base::fatal("bare decode failed");
    }
    const double serve_seconds = median(serve_times), bare_seconds = median(bare_times);
    const double mb = script.size() / 1e6;
    auto line = [](const std::string& text) { base::write_line(text); };
    line("asset: " + std::to_string(script.size()) + " bytes, stored " + std::to_string(stream.size()) +
         " bytes at quality " + std::to_string(QV_ASSET_QUALITY) + " (compressed in " +
         std::to_string(compress_seconds) + " s)");
    line("serve:       " + std::to_string(mb / serve_seconds) + " MB/s (median of " + std::to_string(kRounds) + ")");
    line("bare decode: " + std::to_string(mb / bare_seconds) + " MB/s");
    // Speeds are the inverse of times, so serve speed over bare speed is bare time over serve
    // time: 20 ms bare and 25 ms served give 0.8. The target is only printed; missing it does not
    // change the exit status.
    line("ratio serve/bare: " + std::to_string(bare_seconds / serve_seconds) + " (target >= 0.8)");
    return 0;
}
