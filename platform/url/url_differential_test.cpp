// Compares our parser with an independent one, the URL class of the installed
// JavaScript runtime, on generated inputs. The runtime follows an older state
// of the standard in two areas, which are left out (see `newer_rule_applies`).
#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/diagnostics.hpp"
#include "platform/url/url.hpp"

namespace {

using nlohmann::json;

struct Rng {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

// Whole code points (or short runs) so that every input stays valid UTF-8.
const std::vector<std::string> kAlphabet = {
    "a", "B", "z", "0", "1", "9", ":", "/", "\\", "?", "#", "@", "[", "]", ".", "%", "-", "+", "_", "~", " ",
    "!", "$", "&", "'", "(", ")", "*", ",", ";", "=", "<", ">", "\"", "`", "{", "}", "|", "^", "\t", "\n",
    std::string(1, '\0'), "\x1f", "\x7f", "%2e", "%2E", "%41", "%zz", "%00", "..", "0x", "255", "256", "::",
    "C:", "c|", "localhost", "\xC3\xA9", "\xC3\x9F", "\xEF\xBC\xA6", "\xE3\x80\x82", "\xC2\xAD", "\xE4\xB8\xAD",
    "\xC3\xA4", "\xF0\x9F\x98\x80",
};

const std::vector<std::string> kSchemes = {"http:", "https:", "file:", "ws:", "wss:", "ftp:", "foo:", "blob:",
                                           "data:", "mailto:", "javascript:", "sc:", "HTTP:", "urn:"};

std::vector<std::string> split_code_points(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

// Each round adds one variant of every seed, made by up to three random edits.
void add_variants(const std::vector<std::string>& seeds, int rounds, Rng& rng, std::vector<std::string>& inputs) {
    for (int round = 0; round < rounds; ++round) {
        for (const auto& seed : seeds) {
            auto parts = split_code_points(seed);
            const std::size_t edits = 1 + rng.below(3);
            for (std::size_t e = 0; e < edits; ++e) {
                const std::size_t at = rng.below(parts.size() + 1);
                switch (rng.below(5)) {
                case 0: parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), kAlphabet[rng.below(kAlphabet.size())]); break;
                case 1: if (at < parts.size()) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 2: if (at < parts.size()) parts[at] = kAlphabet[rng.below(kAlphabet.size())]; break;
                case 3: {
                    // Swap the scheme for another one.
                    std::string s = join(parts);
                    auto colon = s.find(':');
                    if (colon != std::string::npos) parts = split_code_points(kSchemes[rng.below(kSchemes.size())] + s.substr(colon + 1));
                    break;
                }
                default:
                    if (at < parts.size()) parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), parts[at]);
                }
            }
            inputs.push_back(join(parts));
        }
    }
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<std::string> generate_inputs() {
    std::ifstream in(std::string(QV_URL_TESTDATA) + "/urltestdata.json", std::ios::binary);
    std::vector<std::string> seeds;
    for (const auto& c : json::parse(in))
        if (c.is_object()) seeds.push_back(c["input"]);
    seeds.insert(seeds.end(), {"https://user:pass@example.com:8080/a/b?c=d#e", "file:///C:/dir/file",
                               "http://[::1]:80/", "http://0x7f.1/", "foo://host/path?q#f", "blob:https://a.b/c",
                               "non-special:opaque path", "http://%41.com/%2e%2E/x"});

    Rng rng;
    std::vector<std::string> inputs = seeds;
    add_variants(seeds, 4, rng, inputs);
    for (int i = 0; i < 1500; ++i) {
        std::string s = kSchemes[rng.below(kSchemes.size())];
        if (rng.below(2)) s += "//";
        const std::size_t n = rng.below(24);
        for (std::size_t k = 0; k < n; ++k) s += kAlphabet[rng.below(kAlphabet.size())];
        inputs.push_back(s);
    }

    // Hosts with labels past DNS's 63 bytes once in Punycode, and right-to-left
    // labels with hyphens or ASCII punctuation; their variants come from a
    // stream of their own so that the inputs above stay the same.
    const std::vector<std::string> host_seeds = {
        "https://" + repeat("\xC3\xA9", 58) + "/", "https://" + repeat("\xE4\xB8\xAD", 60) + "/",
        "https://" + repeat("a\xC3\xA9", 40) + "a/", "https://a." + repeat("\xC3\xA9", 200) + ".b/",
        "https://\xD7\x90\xD7\x91--\xD7\x92.example/", "https://\xD7\x90$\xD7\x91.example/",
        "https://\xD7\x90-\xD7\x91-1.example/", "https://\xD9\x8A\xD9\x85(\xD9\x86)!.\xC3\xA9/",
        "https://\xE2\x98\x83.net/"};
    inputs.insert(inputs.end(), host_seeds.begin(), host_seeds.end());
    Rng host_rng{0xD1B54A32D192ED03ull};
    add_variants(host_seeds, 40, host_rng, inputs);
    return inputs;
}

// The runtime's CheckBidi applies fewer of RFC 5893's rules than UTS 46 asks
// (it takes a right-to-left domain whose label starts with a digit or a
// hyphen, for one). True when the host it gave breaks those rules and nothing
// else, as ICU sees it.
bool breaks_only_bidi_rules(std::string_view ascii_host) {
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
    }();
    std::string out(ascii_host.size() * 4 + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    uidna_nameToUnicodeUTF8(idna, ascii_host.data(), static_cast<std::int32_t>(ascii_host.size()), out.data(),
                            static_cast<std::int32_t>(out.size()), &info, &status);
    constexpr std::uint32_t kOff = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                   UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    return U_SUCCESS(status) && (info.errors & ~kOff) == UIDNA_ERROR_BIDI;
}

// Left out: the areas where the standard changed after the runtime's URL class
// (an all-ASCII domain with an "xn--" label is now only lower-cased; the last
// space of an opaque path before "?" or "#" is now kept as "%20"; '^' in a path
// is now percent-encoded), one fault of the runtime's path handling and its
// partial bidi check.
const char* left_out_because(const std::string& input, const base::Result<url::Url>& ours, const json& theirs) {
    std::string lowered = input;
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    if (lowered.find("xn--") != std::string::npos) return "xn-- label";
    if (ours && !ours->is_special() && !ours->host() && !ours->path().starts_with("/") &&
        ours->path().ends_with("%20") && (ours->query() || ours->fragment()))
        return "opaque path space";
    if (!ours && ours.error().text.ends_with("domain-to-ASCII") && theirs.is_string()) {
        auto given = url::Url::parse(theirs.get<std::string>());
        if (given && given->host() && breaks_only_bidi_rules(*given->host())) return "runtime bidi check";
    }
    // The path percent-encode set now holds '^'.
    if (ours && input.find('^') != std::string::npos && ours->path().find("%5E") != std::string_view::npos)
        return "^ in path";
    // The runtime keeps ".." after a segment that starts with "." ("/a/.x/.."), which the
    // standard's path state removes; a correct serialisation holds no ".." segment.
    if (theirs.is_string() && ours && !ours->path().empty() && ours->path()[0] == '/') {
        const std::string h = theirs;
        if (h.find("/../") != std::string::npos || h.find("/..?") != std::string::npos ||
            h.find("/..#") != std::string::npos || h.ends_with("/.."))
            return "runtime dot segment";
    }
    return nullptr;
}

TEST(UrlDifferential, AgreesWithRuntimeUrlClass) {
    if (std::system((std::string(QV_NODE_PROGRAM) + " --version > /dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no JavaScript runtime at " << QV_NODE_PROGRAM;
    const auto inputs = generate_inputs();
    const std::string dir = ::testing::TempDir();
    const std::string in_path = dir + "/url_diff_inputs.json", out_path = dir + "/url_diff_results.json";
    std::ofstream(in_path, std::ios::binary) << json(inputs).dump();
    const std::string cmd = std::string(QV_NODE_PROGRAM) + " " + QV_URL_NODE_SCRIPT + " " + in_path + " " + out_path;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream results_file(out_path, std::ios::binary);
    const json results = json::parse(results_file);
    ASSERT_EQ(results.size(), inputs.size());

    int compared = 0, disagreed = 0;
    std::map<std::string, int> left_out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto ours = url::Url::parse(inputs[i]);
        if (const char* why = left_out_because(inputs[i], ours, results[i])) {
            ++left_out[why];
            continue;
        }
        ++compared;
        const json theirs = results[i];
        const json mine = ours ? json(ours->href()) : json(nullptr);
        if (mine != theirs) {
            ++disagreed;
            ADD_FAILURE() << "input " << json(inputs[i]) << ": ours " << mine << ", runtime " << theirs;
        }
    }
    std::string summary = "url differential: " + std::to_string(compared) + " compared, " +
                          std::to_string(disagreed) + " disagreed; left out:";
    for (const auto& [why, count] : left_out) summary += " " + why + " " + std::to_string(count) + ";";
    base::write_line(summary);
    EXPECT_EQ(disagreed, 0);
}

}  // namespace
