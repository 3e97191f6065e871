// Glob patterns for window labels, web-view labels and remote page addresses.
// "*" matches any run of bytes (including none and including "/"), "?" one
// byte, "[...]" one byte of a class ("[!...]" or "[^...]" negates, "a-z" is a
// range, a "]" right after the opening bracket is literal) and "\" makes the
// next byte literal. Matching is byte-wise: labels and serialised URLs are ASCII.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace framework::acl {

class Pattern {
public:
    // Fails with a text naming the pattern when it is malformed (an unclosed
    // class, a reversed range, a trailing backslash).
    [[nodiscard]] static base::Result<Pattern> compile(std::string_view text);

    [[nodiscard]] bool matches(std::string_view subject) const;
    const std::string& text() const { return text_; }

    // Two patterns are the same when compiled from the same text.
    friend bool operator==(const Pattern& a, const Pattern& b) { return a.text_ == b.text_; }

private:
    struct Token {
        enum class Kind { literal, any, star, byte_class };
        Kind kind = Kind::literal;
        unsigned char byte = 0;                                   // literal
        bool negated = false;                                     // byte_class
        std::vector<std::pair<unsigned char, unsigned char>> ranges;  // byte_class, inclusive
    };

    static bool matches_one(const Token& token, unsigned char byte);

    std::string text_;
    std::vector<Token> tokens_;
};

}  // namespace framework::acl
