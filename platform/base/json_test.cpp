/*
 * Exercises the JSON parser and serialiser through their two public functions. Fixed cases pin the
 * size and depth limits and the error texts; after that nlohmann's parser decides, for listed
 * texts and for random edits of valid ones, what must be accepted and which value must result.
 * Strings shifted across eight-byte blocks cover the parser's block-wise scan. The tests share no
 * mutable state, so they can run in any order.
 */
#include "platform/base/json.hpp"

#include <gtest/gtest.h>

namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseJson, RefusesWhatIsTooLargeTooDeepOrNotJson) {
    struct Case {
        std::string text;
        std::size_t max_bytes;
        std::string_view error;  // empty: parses
    };
    // The innermost 1 is a scalar and opens no level, so this text sits exactly at the limit.
    const std::string deepest_object = [] {
        std::string s;
        for (std::size_t i = 0; i < base::kMaxJsonDepth; ++i) s += "{\"a\":";
        s += "1";
        return s + std::string(base::kMaxJsonDepth, '}');
    }();
    // The depth check runs before a bracket is opened: the 128th sees 127 open and passes, the
    // 129th sees 128 and is refused. The ten million brackets get a larger max_bytes so that
    // depth, not size, is what refuses them.
    const Case cases[] = {
        {R"({"key":"v"})", 64, ""},
        {nested(base::kMaxJsonDepth), 1 << 20, ""},
        {deepest_object, 1 << 20, ""},
        {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", 64, ""},  // brackets inside a string do not nest
        {nested(base::kMaxJsonDepth + 1), 1 << 20, "the JSON text nests deeper than 128 levels"},
        {nested(70'000), 1 << 20, "the JSON text nests deeper than 128 levels"},
        {std::string(10'000'000, '['), 20'000'000, "the JSON text nests deeper than 128 levels"},
        {R"({"key":"v"})", 10, "the JSON text is 11 bytes, more than the 10 allowed"},
        {"{", 64, "the JSON text is not valid: "},
        {"", 64, "the JSON text is not valid: "},
        {"[1,]", 64, "the JSON text is not valid: "},
    };
    for (const auto& c : cases) {
        auto parsed = base::parse_json(c.text, c.max_bytes);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is
            // never called on a result that holds a value.
            EXPECT_TRUE(parsed) << c.text.substr(0, 80) << ": " << parsed.error().text;
        } else {
            ASSERT_FALSE(parsed) << c.text.substr(0, 80);
            // Only the start is compared, which leaves the detailed reason and byte position free
            // to change.
            EXPECT_TRUE(parsed.error().text.starts_with(c.error)) << parsed.error().text;
        }
    }
}

TEST(ParseJson, KeepsValuesExactly) {
    auto parsed = base::parse_json(R"({"b":[1,2.5,"x\u20ac",null,true],"a":{}})", 1024);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(base::json_text(*parsed), "{\"a\":{},\"b\":[1,2.5,\"x\xE2\x82\xAC\",null,true]}");
}

// nlohmann's own parser is the yardstick: the same texts are refused, and
// the rest give equal values of the same kinds.
TEST(ParseJson, AgreesWithNlohmann) {
    // The long integers stand on both sides of the 64-bit limits: 18446744073709551615 still fits
    // unsigned, while one more becomes a double. 1e400 is refused, but 1e-400 is accepted as zero.
    const std::string_view texts[] = {
        // numbers
        "0", "-0", "7", "-7", "1.5", "-1.25e-3", "1e5", "1E+2", "2e-2", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e400", "-1e400", "1e-400",
        "123456789012345678901234567890", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "1.5.2", "--1",
        // strings
        R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u20AC")",
        R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")",
        R"("\x")", "\"caf\xC3\xA9\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"\xE2\x82\"", "\"tab\there\"", "\"\x7F\"", "\"unterminated", "\"0123456789abcdef\\n0123456789\"",
        // literals and structure
        "true", "false", "null", "tru", "nul", "nulll", "[]", "{}", " [ 1 , [ ] , { } ] ", "[1 2]", "[,]", "{,}",
        R"({"a":1,"a":2})", R"({"a" 1})", R"({a:1})", R"({"a":1,})", R"([1],)", "\xEF\xBB\xBF[1]", "[1]\xEF\xBB\xBF",
        "\t\r\n[\n]\n", "[1]x", "\f[1]", R"({"k":[{"n":null,"t":[true,false]}],"s":"v"})",
    };
    for (std::string_view text : texts) {
        auto ours = base::parse_json(text, 1 << 20);
        auto theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (theirs.is_discarded()) {
            ASSERT_FALSE(ours) << text << " gave " << base::json_text(*ours);
            EXPECT_TRUE(ours.error().text.starts_with("the JSON text is not valid: ")) << ours.error().text;
            continue;
        }
        ASSERT_TRUE(ours) << text << ": " << ours.error().text;
        EXPECT_EQ(*ours, theirs) << text;
        // Equality in nlohmann ignores the kind of number, so 1 equals 1.0; the type has to be
        // compared separately.
        EXPECT_EQ(ours->type(), theirs.type()) << text;
        EXPECT_EQ(base::json_text(*ours), theirs.dump()) << text;
    }
}

TEST(ParseJson, LongStringsWithEscapesAndWideCharactersAtEveryOffset) {
    // Escapes and multi-byte characters land on each position of an
    // eight-byte block, and right at the end of the text.
    for (std::size_t pad = 0; pad < 17; ++pad) {
        // With pad 7 the first escape straddles two blocks: its backslash is byte 7 of the
        // string's text and its quote byte 8. The 40 trailing letters let the block loop resume
        // after the special characters.
        const std::string value = std::string(pad, 'a') + "\"\\\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n" + std::string(40, 'b');
        const std::string text = nlohmann::json(value).dump();
        auto ours = base::parse_json(text, 1 << 20);
        ASSERT_TRUE(ours) << pad << ": " << ours.error().text;
        EXPECT_EQ(ours->get<std::string>(), value) << pad;
        std::string broken = text;
        // Index 0 is the opening quote, so pad + 1 is the backslash of the first escape; a raw
        // control character there must be refused at every offset.
        broken[pad + 1] = '\x01';
        EXPECT_FALSE(base::parse_json(broken, 1 << 20)) << pad;
    }
}

// Texts near valid JSON, made by changing bytes of valid ones at random
// (with a fixed seed): every one is refused by both parsers or gives the
// same value in both.
TEST(ParseJson, AgreesWithNlohmannOnMutatedTexts) {
    const std::string seeds[] = {
        R"({"event":"e","payload":{"a":[1,-2.5e3,true,null,"x\u00e9\ud83d\ude00\n"],"b":{}}})",
        R"([0,18446744073709551615,-9223372036854775808,1e308,"\"\\\/\b\f\r\t",[[[]]],{"k":"v"}])",
        "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 plain text of some length\"",
    };
    // Includes bytes at the edges of ranges: 0x1F is the last control character refused, 0x7F is
    // allowed, 0x80 and 0xBF bound the UTF-8 continuation bytes, and 0xFF never occurs in UTF-8.
    const std::string alphabet = std::string("{}[]:,\"\\ -+.eE0159tfnulrsu\x01\x1f\x7f") + "\x80\xbf\xc2\xc3\xe2\xed\xf0\xf4\xff";
    // This xorshift generator needs a nonzero start, since zero would only produce zero again.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state](std::size_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % bound);
    };
    for (int i = 0; i < 30000; ++i) {
        std::string text = seeds[next(std::size(seeds))];
        for (std::size_t edits = 1 + next(3); edits > 0; --edits) {
            // The position may equal the size, which lets an insert append; erasing and
            // overwriting skip it. The added one also keeps the bound above zero when earlier
            // edits emptied the text.
            const std::size_t at = next(text.size() + 1);
            const char c = alphabet[next(alphabet.size())];
            switch (next(3)) {
                case 0: text.insert(at, 1, c); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = c; break;
            }
        }
        // Three edits cannot bring these seeds near the depth or size limit, rules nlohmann's
        // parser does not apply here, so both must agree on every text.
        auto ours = base::parse_json(text, 1 << 20);
        auto theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << text;
        if (ours) {
            ASSERT_EQ(*ours, theirs) << text;
            // Catches what equality misses: -0.0 equals 0.0 but is written differently.
            ASSERT_EQ(base::json_text(*ours), theirs.dump()) << text;
        }
    }
}

TEST(JsonText, ReplacesIllFormedUtf8InsteadOfThrowing) {
    // Two plain strings in braces make an array, not an object. Neither 0xFF nor 0xFE can occur in
    // UTF-8, so each becomes its own U+FFFD, where a default dump() would throw.
    const nlohmann::json value = {"quorvane-desktop://\xFF\xFE", "ok"};
    EXPECT_EQ(base::json_text(value), "[\"quorvane-desktop://\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\"]");
}

}  // namespace
