/*
 * Checks the glob matcher with a table of patterns and subjects, then the patterns that must not
 * compile, and last equality.
 */
#include "platform/framework/acl/glob.hpp"

#include <gtest/gtest.h>

namespace framework::acl {
namespace {

struct MatchCase {
    const char* pattern;
    const char* subject;
    bool expected;
};

// Among the star rows, "a*a*a" on "aaaa" needs a retry: the tokens run out with one byte left, so
// the second star takes a byte and the last "a" matches again.
TEST(GlobPattern, MatchesAsGlob) {
    const MatchCase cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main ", false},
        {"main", "mai", false},
        {"main", "", false},
        {"", "", true},
        {"*", "", true},
        {"*", "anything/at all", true},
        {"main*", "main-2", true},
        {"*-child", "main-child", true},
        {"*-child", "main-child-x", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"a*a*a", "aaaa", true},
        {"**", "x", true},
        {"?", "x", true},
        {"?", "", false},
        {"?", "xy", false},
        {"w[0-9]", "w7", true},
        {"w[0-9]", "wa", false},
        {"w[!0-9]", "wa", true},
        {"w[^0-9]", "w7", false},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"https://app.example.com/*", "https://app.example.com/a/b?c", true},
        {"https://app.example.com/*", "https://app.example.com.evil/a", false},
    };
    for (const auto& c : cases) {
        auto pattern = Pattern::compile(c.pattern);
        // Stops before the dereference below, which needs a compiled pattern.
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.subject), c.expected) << c.pattern << " vs " << c.subject;
    }
}

TEST(GlobPattern, MalformedPatternsFailToCompile) {
    // Covers each kind of error; "[!]" counts as unclosed because its "]" is a member of the
    // class.
    for (const char* text : {"[abc", "[", "[!]", "w[z-a]", "trailing\\"}) {
        auto pattern = Pattern::compile(text);
        ASSERT_FALSE(pattern) << text;
        // The message quotes the pattern unescaped, so a plain search finds it.
        EXPECT_NE(pattern.error().text.find(text), std::string::npos) << pattern.error().text;
    }
}

TEST(GlobPattern, EqualityFollowsSourceText) {
    EXPECT_EQ(*Pattern::compile("main"), *Pattern::compile("main"));
    EXPECT_FALSE(*Pattern::compile("main") == *Pattern::compile("main*"));
}

}  // namespace
}  // namespace framework::acl
