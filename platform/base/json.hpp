// The one way outside JSON text (bridge arguments, release descriptions,
// opened-URL payloads) becomes a value, and the one way a value becomes text.
//
// Parsing is bounded in size and nesting depth, so no value that came from
// outside can make a recursive copy, dump or comparison overflow the stack.
// Serialising never throws: text that is not UTF-8 is replaced, not refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"

namespace base {

// Deep enough for any real call or description, shallow enough that every
// recursive walk of the value stays a few kilobytes of stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Fails with a display text when `text` is longer than `max_bytes`, nests
// arrays and objects deeper than kMaxJsonDepth, or is not JSON.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_bytes);

// Compact JSON text; ill-formed UTF-8 in strings becomes U+FFFD.
std::string json_text(const nlohmann::json& value);

}  // namespace base
