/*
 * Compiles a glob into a list of tokens once and then matches subjects against that list byte by
 * byte. Compilation rejects malformed text, so matching has no errors to report. The matcher keeps
 * its state in local variables, so a compiled pattern is not changed by use.
 */
#include "platform/framework/acl/glob.hpp"

#include <algorithm>
#include <cstddef>

namespace framework::acl {

namespace {

base::Error malformed(std::string_view text, std::string_view why) {
    return base::Error{"invalid glob pattern \"" + std::string(text) + "\": " + std::string(why)};
}

}  // namespace

base::Result<Pattern> Pattern::compile(std::string_view text) {
    Pattern pattern;
    pattern.text_ = std::string(text);
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Unsigned, so that ranges and comparisons order bytes above 0x7F after ASCII.
        const auto c = static_cast<unsigned char>(text[i]);
        Token token;
        if (c == '*') {
            ++i;
            // A run of stars matches what one star matches.
            if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::star) continue;
            token.kind = Token::Kind::star;
        } else if (c == '?') {
            ++i;
            token.kind = Token::Kind::any;
        } else if (c == '\\') {
            // The escape needs a byte to act on; that byte becomes a literal token, the default
            // kind.
            if (i + 1 >= n) return std::unexpected(malformed(text, "trailing backslash"));
            token.byte = static_cast<unsigned char>(text[i + 1]);
            i += 2;
        } else if (c == '[') {
            token.kind = Token::Kind::byte_class;
            std::size_t j = i + 1;
            if (j < n && (text[j] == '!' || text[j] == '^')) {
                token.negated = true;
                ++j;
            }
            // A "]" in first place, also after a negation mark, is a member. So "[]]" matches "]",
            // while "[!]" never closes and fails.
            bool first = true;
            bool closed = false;
            while (j < n) {
                auto lo = static_cast<unsigned char>(text[j]);
                if (lo == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                first = false;
                // A "-" makes a range only with a byte after it that is not "]". In "[a-]" both
                // "a" and "-" are therefore single members, stored as ranges of one byte.
                if (j + 2 < n && text[j + 1] == '-' && text[j + 2] != ']') {
                    const auto hi = static_cast<unsigned char>(text[j + 2]);
                    if (hi < lo) return std::unexpected(malformed(text, "reversed range in character class"));
                    token.ranges.emplace_back(lo, hi);
                    j += 3;
                } else {
                    token.ranges.emplace_back(lo, lo);
                    ++j;
                }
            }
            if (!closed) return std::unexpected(malformed(text, "unclosed character class"));
            i = j;
        } else {
            token.byte = c;
            ++i;
        }
        pattern.tokens_.push_back(std::move(token));
    }
    return pattern;
}

bool Pattern::matches_one(const Token& token, unsigned char byte) {
    switch (token.kind) {
        case Token::Kind::literal:
            return token.byte == byte;
        case Token::Kind::any:
            return true;
        case Token::Kind::byte_class: {
            const bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                                        [byte](const auto& r) { return r.first <= byte && byte <= r.second; });
            // Flips the answer for a negated class.
            return in != token.negated;
        }
        // Stars are handled by the caller, since they may take no byte or many.
        case Token::Kind::star:
            break;
    }
    return false;
}

bool Pattern::matches(std::string_view subject) const {
    // Greedy match that backtracks only to the most recent star: with stars
    // matching any run, that is enough and stays O(pattern * subject).
    const std::size_t m = tokens_.size();
    const std::size_t n = subject.size();
    std::size_t p = 0;
    std::size_t s = 0;
    // `m` is no valid token index, so it can stand for no star seen.
    std::size_t star = m;  // none yet
    std::size_t resume = 0;
    while (s < n) {
        if (p < m && tokens_[p].kind == Token::Kind::star) {
            // Lets the star take nothing at first and remembers where to retry.
            star = p++;
            resume = s;
        } else if (p < m && matches_one(tokens_[p], static_cast<unsigned char>(subject[s]))) {
            ++p;
            ++s;
        } else if (star != m) {
            // Gives the last star one more byte and retries what follows it. For "*ab" on "aab",
            // "b" fails at index 1, so the star takes the first "a" and "ab" then matches from
            // index 1.
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (p < m && tokens_[p].kind == Token::Kind::star) ++p;
    // Tokens left over mean that the subject ended too early, as with "main" on "mai".
    return p == m;
}

}  // namespace framework::acl
