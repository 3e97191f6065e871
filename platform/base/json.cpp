#include "platform/base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/text.hpp"

namespace base {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// What each one-letter escape stands for ("\\n" for 'n'); zero for any other letter.
constexpr std::array<char, 256> kOneLetterEscapes = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
}();

// RFC 8259 into nlohmann values, with nlohmann's own reading of numbers
// (integers as signed or unsigned 64-bit where they fit, else double) and
// of repeated keys (the last one counts). Iterative, so only the depth limit
// bounds what it builds; strings are scanned eight bytes at a time, so large
// texts cost little more than their copy.
class Parser {
    static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<Json> run() {
        if (text_.starts_with(kBom)) pos_ = kBom.size();
        Json root;
        Json* slot = &root;
        for (;;) {
            // A value goes into `slot`.
            skip_space();
            if (at_end()) return invalid("the text ends where a value should be");
            const char c = text_[pos_];
            if (c == '[' || c == '{') {
                if (open_.size() >= kMaxJsonDepth) return too_deep();
                *slot = c == '[' ? Json::array() : Json::object();
                open_.push_back(slot);
                ++pos_;
                skip_space();
                const char close = c == '[' ? ']' : '}';
                if (!at_end() && text_[pos_] == close) {
                    ++pos_;
                    open_.pop_back();
                } else {
                    auto next = c == '[' ? element() : member();
                    if (!next) return std::unexpected(next.error());
                    slot = *next;
                    continue;
                }
            } else if (auto done = scalar(*slot); !done) {
                return std::unexpected(done.error());
            }
            // After a value: close what ends here, or find the next slot.
            auto next = after_value();
            if (!next) return std::unexpected(next.error());
            if (!*next) return root;
            slot = *next;
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_space() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++pos_;
        }
    }

    std::unexpected<Error> invalid(std::string_view what) const {
        return fail("the JSON text is not valid: " + std::string(what) + " at byte " + std::to_string(pos_));
    }
    static std::unexpected<Error> too_deep() {
        return fail("the JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }

    // The slot of the next element of the innermost array, just opened or
    // after a ",".
    Result<Json*> element() {
        Json& array = *open_.back();
        array.push_back(nullptr);
        return &array.back();
    }

    // The slot of the next member of the innermost object: reads its key and
    // the ":".
    Result<Json*> member() {
        skip_space();
        if (at_end() || text_[pos_] != '"') return invalid("a member name should be here");
        std::string key;
        QV_TRY(string(key));
        skip_space();
        if (at_end() || text_[pos_] != ':') return invalid("a ':' should follow the member name");
        ++pos_;
        return &(*open_.back())[std::move(key)];
    }

    // Null once the outermost value is complete and only white space follows.
    Result<Json*> after_value() {
        for (;;) {
            skip_space();
            if (open_.empty()) {
                if (!at_end()) return invalid("text follows the value");
                return nullptr;
            }
            const bool array = open_.back()->is_array();
            if (at_end()) return invalid("the text ends inside an array or object");
            const char c = text_[pos_];
            if (c == ',') {
                ++pos_;
                return array ? element() : member();
            }
            if (c != (array ? ']' : '}')) return invalid(array ? "a ',' or ']' should be here" : "a ',' or '}' should be here");
            ++pos_;
            open_.pop_back();
        }
    }

    Result<void> scalar(Json& out) {
        const char c = text_[pos_];
        if (c == '"') {
            std::string s;
            QV_TRY(string(s));
            out = std::move(s);
            return {};
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        auto word = [this](std::string_view w) {
            if (text_.substr(pos_, w.size()) != w) return false;
            pos_ += w.size();
            return true;
        };
        if (word("true")) {
            out = true;
        } else if (word("false")) {
            out = false;
        } else if (word("null")) {
            out = nullptr;
        } else {
            return invalid("no JSON value starts here");
        }
        return {};
    }

    // The bytes a string cannot simply be copied over: '"', '\\', control
    // characters and those that are not ASCII. The lowest set bit of the mask
    // marks the first of them among the eight bytes (borrows only run
    // upwards, past it).
    static std::uint64_t care_mask(std::uint64_t v) {
        const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
        return (v & kHighs) | below_space | zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\'));
    }
    static std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
    static bool needs_care(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

    // How far the closing quote of the string whose text starts at `p` lies:
    // no string decodes to more bytes than that.
    static std::size_t encoded_length(const char* p, const char* end) {
        const char* at = p;
        while (at < end) {
            if (end - at >= 8) {
                std::uint64_t v;
                std::memcpy(&v, at, 8);
                const std::uint64_t mask = zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\'));
                if (!mask) {
                    at += 8;
                    continue;
                }
                at += __builtin_ctzll(mask) / 8;
            }
            if (*at == '"') break;
            at += *at == '\\' ? 2 : 1;
        }
        return static_cast<std::size_t>(std::min(at, end) - p);
    }

    static std::optional<char32_t> hex4(const char*& p, const char* end) {
        if (end - p < 4) return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p[i]);
            if (d < 0) return std::nullopt;
            value = value * 16 + static_cast<char32_t>(d);
        }
        p += 4;
        return value;
    }

    static char* put_utf8(char* w, char32_t cp) {
        if (cp < 0x80) {
            *w++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *w++ = static_cast<char>(0xC0 | (cp >> 6));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *w++ = static_cast<char>(0xE0 | (cp >> 12));
            *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *w++ = static_cast<char>(0xF0 | (cp >> 18));
            *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
        return w;
    }

    // Decodes the escape at `p` (its backslash) into `w`; null when it is
    // not one.
    static const char* escape(const char* p, const char* end, char*& w, std::string_view& why) {
        ++p;
        if (p == end) return why = "the text ends inside a string", nullptr;
        switch (*p++) {
            case '"': *w++ = '"'; return p;
            case '\\': *w++ = '\\'; return p;
            case '/': *w++ = '/'; return p;
            case 'b': *w++ = '\b'; return p;
            case 'f': *w++ = '\f'; return p;
            case 'n': *w++ = '\n'; return p;
            case 'r': *w++ = '\r'; return p;
            case 't': *w++ = '\t'; return p;
            case 'u': break;
            default: return why = "a string holds an unknown escape", nullptr;
        }
        auto unit = hex4(p, end);
        if (!unit) return why = "a \\u escape needs four hexadecimal digits", nullptr;
        char32_t cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return why = "a \\u escape holds a lone low surrogate", nullptr;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return why = "a high surrogate must be followed by a low one", nullptr;
            p += 2;
            auto low = hex4(p, end);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return why = "a high surrogate must be followed by a low one", nullptr;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        w = put_utf8(w, cp);
        return p;
    }

    // Reads the string at pos_ (its opening quote) into `out`. Works on
    // local pointers into one buffer sized up front, eight bytes of slack
    // past the longest the string can decode to: each block of eight is
    // stored whole and the write position moves on by its plain bytes, so
    // plain text costs one load and one store a block.
    Result<void> string(std::string& out) {
        const char* const begin = text_.data();
        const char* const end = begin + text_.size();
        const char* p = begin + pos_ + 1;
        std::string_view why;
        out.resize_and_overwrite(encoded_length(p, end) + 8, [&](char* buffer, std::size_t) {
            char* w = buffer;
            for (;;) {
                while (end - p >= 8) {
                    std::uint64_t v;
                    std::memcpy(&v, p, 8);
                    std::memcpy(w, &v, 8);
                    const std::uint64_t mask = care_mask(v);
                    if (mask) {
                        const auto plain = static_cast<std::size_t>(__builtin_ctzll(mask)) / 8;
                        p += plain;
                        w += plain;
                        break;
                    }
                    p += 8;
                    w += 8;
                }
                while (p != end && !needs_care(static_cast<unsigned char>(*p))) *w++ = *p++;
                if (p == end) {
                    why = "the text ends inside a string";
                    break;
                }
                const auto c = static_cast<unsigned char>(*p);
                if (c == '"') {
                    ++p;
                    break;
                }
                if (c == '\\') {
                    // The one-letter escapes, the common ones, without a call.
                    if (end - p >= 2) {
                        if (const char plain = kOneLetterEscapes[static_cast<unsigned char>(p[1])]) {
                            *w++ = plain;
                            p += 2;
                            continue;
                        }
                    }
                    const char* next = escape(p, end, w, why);
                    if (!next) break;
                    p = next;
                } else if (c < 0x20) {
                    why = "a control character stands unescaped in a string";
                    break;
                } else if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
                    *w++ = *p++;  // the common two-byte case, without the general check
                    *w++ = *p++;
                } else if (const std::size_t n = utf8_sequence_length(text_, static_cast<std::size_t>(p - begin))) {
                    std::memcpy(w, p, n);
                    p += n;
                    w += n;
                } else {
                    why = "a string is not valid UTF-8";
                    break;
                }
            }
            return static_cast<std::size_t>(w - buffer);
        });
        pos_ = static_cast<std::size_t>(p - begin);
        if (!why.empty()) return invalid(why);
        return {};
    }

    Result<void> number(Json& out) {
        const std::size_t start = pos_;
        auto digits = [this] {
            const std::size_t from = pos_;
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ > from;
        };
        const bool negative = text_[pos_] == '-';
        if (negative) ++pos_;
        if (!at_end() && text_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return invalid("a number needs a digit here");
        }
        bool fraction_or_exponent = false;
        if (!at_end() && text_[pos_] == '.') {
            ++pos_;
            if (!digits()) return invalid("a number needs a digit after its '.'");
            fraction_or_exponent = true;
        }
        bool negative_exponent = false;
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) negative_exponent = text_[pos_++] == '-';
            if (!digits()) return invalid("a number needs a digit in its exponent");
            fraction_or_exponent = true;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        // Integers that do not fit 64 bits become doubles, as in nlohmann.
        if (!fraction_or_exponent && negative) {
            std::int64_t n;
            if (std::from_chars(first, last, n).ec == std::errc()) {
                out = n;
                return {};
            }
        } else if (!fraction_or_exponent) {
            std::uint64_t n;
            if (std::from_chars(first, last, n).ec == std::errc()) {
                out = n;
                return {};
            }
        }
        double d;
        const auto [end, ec] = std::from_chars(first, last, d);
        if (ec == std::errc::result_out_of_range && negative_exponent) {
            d = negative ? -0.0 : 0.0;  // too small: zero, as strtod gives
        } else if (ec != std::errc() || end != last) {
            pos_ = start;
            return invalid("a number is too large");
        }
        out = d;
        return {};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Json*> open_;  // the arrays and objects still open, outermost first
};

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes) {
        return fail("the JSON text is " + std::to_string(text.size()) + " bytes, more than the " +
                    std::to_string(max_bytes) + " allowed");
    }
    return Parser(text).run();
}

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
