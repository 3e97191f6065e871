/*
 * Checks UTF-8 repair, decoding and percent-decoding against literal byte strings, with the
 * ill-formed input chosen so that the number of replacements matters.
 */
#include "platform/base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidatesAndRepairsByMaximalSubparts) {
    struct Case {
        std::string_view in;
        bool valid;
        std::string_view lossy;
    };
    // The count of EF BF BD groups is the point of the bad rows: E2 82 is a valid beginning and
    // costs one, while F4 90 80 80 breaks at its second byte and costs four.
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two bad bytes
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", false, "\xEF\xBF\xBD"},                          // truncated: one subpart
        {"a\xF4\x90\x80\x80z", false, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},  // above U+10FFFF
        {"\xFF", false, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::is_utf8(c.in), c.valid) << testing::PrintToString(std::string(c.in));
        EXPECT_EQ(base::to_utf8_lossy(c.in), c.lossy) << testing::PrintToString(std::string(c.in));
    }
}

TEST(Utf8, DecodesCodePoints) {
    EXPECT_EQ(base::decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
    // The cut-off sequence gives one code point for its two bytes, as in the lossy repair.
    EXPECT_EQ(base::decode_utf8("x\xE2\x82"), U"x\uFFFD");
}

TEST(PercentDecode, DecodesPairsAndKeepsMalformedEscapes) {
    EXPECT_EQ(base::percent_decode("%5Bconversation%5d-x"), "[conversation]-x");
    EXPECT_EQ(base::percent_decode("100%"), "100%");
    EXPECT_EQ(base::percent_decode("%4"), "%4");
    EXPECT_EQ(base::percent_decode("%zz%41"), "%zzA");
    // The length is given explicitly because a plain literal would end at the zero byte and
    // compare as empty.
    EXPECT_EQ(base::percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
