#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/diagnostics.hpp"
#include "platform/base/text.hpp"

namespace {

using nlohmann::json;

// Lone surrogate escapes are not valid JSON text for the library; a browser
// turns them into U+FFFD before the parser sees them, and so do we.
std::string replace_lone_surrogates(std::string text) {
    const auto is_escape = [&](std::size_t i, char lo, char hi) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u' || (text[i + 2] | 0x20) != 'd') return false;
        char c = static_cast<char>(text[i + 3] | 0x20);
        return c >= lo && c <= hi;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += "\\\\";
            ++i;
        } else if (is_escape(i, '8', 'b') && is_escape(i + 6, 'c', 'f')) {
            out.append(text, i, 12);
            i += 11;
        } else if (is_escape(i, '8', 'f')) {
            out += "\\ufffd";
            i += 5;
        } else {
            out += text[i];
        }
    }
    return out;
}

json load(const std::string& name) {
    std::ifstream in(std::string(QV_URL_TESTDATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(replace_lone_surrogates(ss.str()));
}

// ICU 72's UTS 46 tables are those of Unicode 15.0; the data follows a later
// version, whose table maps or ignores some code points that 15.0's disallows,
// and assigns new ones. A host case that expects success, fails, and holds one
// of these code points is excluded; every other case must pass.
struct CodePointExclusion {
    char32_t first, last;
    const char* reason;
};

constexpr const char* kNowMapped = "disallowed by Unicode 15.0's IDNA table (ICU 72), mapped by the data's";
constexpr const char* kNowIgnored = "disallowed by Unicode 15.0's IDNA table (ICU 72), ignored by the data's";
constexpr const char* kSharpS = "mapped to \"ss\" by Unicode 15.0's IDNA table (ICU 72), to U+00DF by the data's";
constexpr const char* kUnassigned = "assigned in Unicode 17.0 (CJK Extension J); ICU 72 refuses it as unassigned";

const std::vector<CodePointExclusion> kHostExclusions = {
    {0x04C0, 0x04C0, kNowMapped},    // palochka, to U+04CF
    {0x10A0, 0x10C5, kNowMapped},    // Georgian capitals, to their lower case
    {0x2132, 0x2132, kNowMapped},    // turned capital F, to U+214E
    {0x2183, 0x2183, kNowMapped},    // reversed one hundred, to U+2184
    {0x2F868, 0x2F868, kNowMapped}, {0x2F874, 0x2F874, kNowMapped}, {0x2F91F, 0x2F91F, kNowMapped},
    {0x2F95F, 0x2F95F, kNowMapped}, {0x2F9BF, 0x2F9BF, kNowMapped},  // CJK compatibility ideographs
    {0x115F, 0x1160, kNowIgnored},   // Hangul fillers
    {0x17B4, 0x17B5, kNowIgnored},   // Khmer inherent vowels
    {0x180E, 0x180E, kNowIgnored},   // Mongolian vowel separator
    {0x206A, 0x206F, kNowIgnored},   // deprecated format characters
    {0xFFA0, 0xFFA0, kNowIgnored},   // halfwidth Hangul filler
    {0x1D173, 0x1D17A, kNowIgnored}, // musical symbol format characters
    {0x1E9E, 0x1E9E, kSharpS},       // capital sharp s
    {0x323B0, 0x3347F, kUnassigned},
};

const CodePointExclusion* excluded(const std::string& input) {
    for (char32_t c : base::decode_utf8(input))
        for (const auto& e : kHostExclusions)
            if (c >= e.first && c <= e.last) return &e;
    return nullptr;
}

std::string host_with_port(const url::Url& u) {
    std::string out(u.host().value_or(""));
    if (u.port()) out += ":" + std::to_string(*u.port());
    return out;
}

std::string prefixed(std::optional<std::string_view> part, const char* prefix) {
    if (!part || part->empty()) return "";
    return prefix + std::string(*part);
}

void report(const std::string& what, int passed, int excluded_count, int failed) {
    base::write_line(what + ": " + std::to_string(passed) + " passed, " + std::to_string(excluded_count) +
                     " excluded, " + std::to_string(failed) + " failed");
}

TEST(UrlConformance, EveryCaseWithoutBase) {
    int passed = 0, failed = 0;
    for (const auto& c : load("urltestdata.json")) {
        if (!c.is_object() || !c["base"].is_null()) continue;
        const std::string input = c["input"];
        auto u = url::Url::parse(input);
        if (c.value("failure", false)) {
            if (u) {
                ADD_FAILURE() << "expected failure: " << input << " gave " << u->href();
                ++failed;
            } else {
                ++passed;
            }
            continue;
        }
        if (!u) {
            ADD_FAILURE() << "unexpected failure: " << input << ": " << u.error().text;
            ++failed;
            continue;
        }
        const std::vector<std::pair<const char*, std::string>> got = {
            {"href", u->href()},
            {"protocol", std::string(u->scheme()) + ":"},
            {"username", std::string(u->username())},
            {"password", std::string(u->password())},
            {"host", host_with_port(*u)},
            {"hostname", std::string(u->host().value_or(""))},
            {"port", u->port() ? std::to_string(*u->port()) : ""},
            {"pathname", std::string(u->path())},
            {"search", prefixed(u->query(), "?")},
            {"hash", prefixed(u->fragment(), "#")},
        };
        bool ok = true;
        for (const auto& [key, value] : got) {
            if (c[key] != value) {
                ADD_FAILURE() << input << ": " << key << " is " << value << ", expected " << c[key];
                ok = false;
            }
        }
        if (c.contains("origin") && c["origin"] != u->origin().ascii_serialization()) {
            ADD_FAILURE() << input << ": origin is " << u->origin().ascii_serialization() << ", expected "
                          << c["origin"];
            ok = false;
        }
        ok ? ++passed : ++failed;
    }
    report("urltestdata.json (no base)", passed, 0, failed);
    EXPECT_EQ(failed, 0);
}

// Host cases as the standard's tests run them: as the host of a special URL.
void run_host_cases(const std::string& file) {
    int passed = 0, excluded_count = 0, failed = 0;
    for (const auto& c : load(file)) {
        if (!c.is_object()) continue;
        const std::string input = c["input"];
        if (input.empty()) continue;
        const json expected = c.contains("output") ? c["output"] : json(input);
        auto u = url::Url::parse("https://" + input + "/x");
        if (expected.is_null()) {
            if (u) {
                ADD_FAILURE() << file << ": expected failure for " << json(input) << ", got " << *u->host();
                ++failed;
            } else {
                ++passed;
            }
            continue;
        }
        const std::string output = expected;
        if (u && u->host() == output && u->href() == "https://" + output + "/x") {
            ++passed;
        } else if (excluded(input)) {
            ++excluded_count;
        } else if (!u) {
            ADD_FAILURE() << file << ": " << json(input) << " failed (" << u.error().text << "), expected " << output;
            ++failed;
        } else {
            ADD_FAILURE() << file << ": " << json(input) << " gave " << *u->host() << ", expected " << output;
            ++failed;
        }
    }
    report(file, passed, excluded_count, failed);
    EXPECT_EQ(failed, 0);
}

TEST(UrlConformance, ToAsciiHosts) { run_host_cases("toascii.json"); }
TEST(UrlConformance, IdnaTestV2Hosts) { run_host_cases("IdnaTestV2.json"); }

TEST(UrlOrigin, TupleOriginsCompareBySchemeHostAndPort) {
    const auto origin = [](const char* s) { return url::Url::parse(s).value().origin(); };
    const auto base = origin("https://sandbox.example.com/");
    EXPECT_EQ(base, origin("https://sandbox.example.com:443/other/path?q=1#f"));
    EXPECT_EQ(base, origin("https://user:pw@SANDBOX.example.com"));
    EXPECT_FALSE(base == origin("http://sandbox.example.com/"));
    EXPECT_FALSE(base == origin("https://sandbox.example.com:8443/"));
    EXPECT_FALSE(base == origin("https://other.example.com/"));
    EXPECT_EQ(base, origin("blob:https://sandbox.example.com/uuid"));
}

TEST(UrlOrigin, OpaqueOriginsEqualNothing) {
    for (const char* s : {"data:text/plain,x", "about:blank", "file:///etc/hosts", "blob:null/x", "quorvane-desktop://cb"}) {
        auto o = url::Url::parse(s).value().origin();
        EXPECT_TRUE(o.opaque) << s;
        EXPECT_FALSE(o == o) << s;
        EXPECT_EQ(o.ascii_serialization(), "null") << s;
    }
}

TEST(UrlOrigin, AsciiSerialisationOmitsDefaultPort) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://h.example:443/a?b#c", "https://h.example"},
        {"http://h.example:8080/a", "http://h.example:8080"},
        {"HTTP://[0:0::1]:80/", "http://[::1]"},
        {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example"},
        {"ws://127.0.0.1:443/", "ws://127.0.0.1:443"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(url::Url::parse(input).value().origin().ascii_serialization(), expected) << input;
}

TEST(UrlComponents, AccessorsSliceTheSerialisation) {
    auto u = url::Url::parse("HTTPS://us%65r:p@ss@Example.COM:8443/a/./b/../c?q=1#frag").value();
    EXPECT_EQ(u.href(), "https://us%65r:p%40ss@example.com:8443/a/c?q=1#frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.username(), "us%65r");
    EXPECT_EQ(u.password(), "p%40ss");
    EXPECT_EQ(u.host(), "example.com");
    EXPECT_EQ(u.port(), 8443);
    EXPECT_EQ(u.path(), "/a/c");
    EXPECT_EQ(u.query(), "q=1");
    EXPECT_EQ(u.fragment(), "frag");
    EXPECT_TRUE(u.is_special());

    auto d = url::Url::parse("https://example.com:443").value();
    EXPECT_EQ(d.port(), std::nullopt);
    EXPECT_EQ(d.port_or_default(), 443);
    EXPECT_EQ(d.query(), std::nullopt);

    auto m = url::Url::parse("quorvane-desktop:callback?#").value();
    EXPECT_EQ(m.host(), std::nullopt);
    EXPECT_EQ(m.port_or_default(), std::nullopt);
    EXPECT_EQ(m.path(), "callback");
    EXPECT_EQ(m.query(), "");
    EXPECT_EQ(m.fragment(), "");
    EXPECT_FALSE(m.is_special());
}

TEST(UrlParse, RefusesWhatIsNotAnAbsoluteUrl) {
    for (const char* s : {"", "'self'", "sandbox.example.com", "/relative", "*.example.com",
                          "https://example.com:*", "https://", "http://a b/", "https://[::1/"}) {
        auto u = url::Url::parse(s);
        ASSERT_FALSE(u) << s << " gave " << u->href();
        EXPECT_TRUE(u.error().text.starts_with("invalid URL: ")) << u.error().text;
    }
}

TEST(UrlHost, ParsesHostsOnTheirOwn) {
    EXPECT_EQ(url::parse_host("EXAMPLE.com").value(), "example.com");
    EXPECT_EQ(url::parse_host("0x7f.1").value(), "127.0.0.1");
    EXPECT_EQ(url::parse_host("[2001:db8:0:0:1:0:0:1]").value(), "[2001:db8::1:0:0:1]");
    EXPECT_EQ(url::parse_host("a%20b", true).value(), "a%20b");
    EXPECT_FALSE(url::parse_host("a b"));
    EXPECT_FALSE(url::parse_host(""));
    EXPECT_FALSE(url::parse_host("256.0.0.1"));
    // NUL is refused before it could cut the domain short on its way to IDNA.
    EXPECT_FALSE(url::parse_host(std::string("\xC3\xA9\0.com", 6)));
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(UrlHost, DomainToAsciiWithTheStandardsOptions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xE2\x98\x83.net", "xn--n3h.net"},  // symbols are valid
        // No DNS length check: labels past 63 bytes once in Punycode.
        {repeat("\xC3\xA9", 58), "xn--9c" + repeat("a", 58)},
        {repeat("\xE4\xB8\xAD", 60), "xn--fiq" + repeat("a", 59)},
        {repeat("a\xC3\xA9", 40) + "a", "xn--" + repeat("a", 41) + "-bvd" + repeat("b", 39)},
        // Hyphens and ASCII punctuation in right-to-left labels pass CheckBidi.
        {"\xD7\x90\xD7\x91--\xD7\x92.example", "xn-----uldeh.example"},
        {"\xD7\x90$\xD7\x91.example", "xn--$-zhce.example"},
        // Hyphens anywhere and empty labels.
        {"-\xC3\xA9-.x--y.\xC3\xA9..", "xn-----bja.x--y.xn--9ca.."},
        // Mapping and Punycode make the result much longer than the input.
        {repeat("\xE3\x8C\x96", 40),
         "xn--nck" + repeat("a", 39) + "28hba" + repeat("b", 38) + "06qca" + repeat("c", 38) + "80ida" +
             repeat("d", 38) + "7n" + repeat("e", 39) + "53zfa" + repeat("f", 38)},
    };
    for (const auto& [input, expected] : cases) {
        auto host = url::parse_host(input);
        ASSERT_TRUE(host) << input << ": " << host.error().text;
        EXPECT_EQ(*host, expected) << input;
    }
    for (const std::string input : {
             "\xC3\xA9%FF.com",   // ill-formed UTF-8 once percent-decoded
             "xn--a.\xC3\xA9",    // an ASCII "xn--" label beside a non-ASCII one is checked
             "\xC2\xAD",          // only an ignored code point: nothing is left
             "\xE2\x80\x8D.com", // a joiner out of context
             // CheckBidi: a right-to-left label starts with a right-to-left
             // letter, and a left-to-right one holds none.
             "1\xD7\x92.example", "a\xD9\x8A",
         }) {
        auto host = url::parse_host(input);
        ASSERT_FALSE(host) << input << " gave " << *host;
        EXPECT_EQ(host.error().text, "invalid host: domain-to-ASCII") << input;
    }
}

}  // namespace
