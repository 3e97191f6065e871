// Small text helpers that several modules need: UTF-8 validation and repair,
// and percent-decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed UTF-8 sequence that starts at `pos`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool is_utf8(std::string_view text);

// Replaces each maximal ill-formed subsequence with U+FFFD, as Unicode
// recommends, so every invalid run costs exactly one replacement.
std::string to_utf8_lossy(std::string_view text);

// The code points of UTF-8 text; an ill-formed sequence gives U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The value of a hexadecimal digit, or -1.
int hex_digit(char c);

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace base
