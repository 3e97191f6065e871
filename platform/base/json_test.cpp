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
    const std::string deepest_object = [] {
        std::string s;
        for (std::size_t i = 0; i < base::kMaxJsonDepth; ++i) s += "{\"a\":";
        s += "1";
        return s + std::string(base::kMaxJsonDepth, '}');
    }();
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
            EXPECT_TRUE(parsed) << c.text.substr(0, 80) << ": " << parsed.error().text;
        } else {
            ASSERT_FALSE(parsed) << c.text.substr(0, 80);
            EXPECT_TRUE(parsed.error().text.starts_with(c.error)) << parsed.error().text;
        }
    }
}

TEST(ParseJson, KeepsValuesExactly) {
    auto parsed = base::parse_json(R"({"b":[1,2.5,"x\u20ac",null,true],"a":{}})", 1024);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(base::json_text(*parsed), "{\"a\":{},\"b\":[1,2.5,\"x\xE2\x82\xAC\",null,true]}");
}

TEST(JsonText, ReplacesIllFormedUtf8InsteadOfThrowing) {
    const nlohmann::json value = {"quorvane-desktop://\xFF\xFE", "ok"};
    EXPECT_EQ(base::json_text(value), "[\"quorvane-desktop://\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\"]");
}

}  // namespace
