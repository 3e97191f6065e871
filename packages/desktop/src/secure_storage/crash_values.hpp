// The values that the crash test's writer stores: each names its key and
// sequence number, and their lengths spread over 1 to 8 chunks.
#pragma once

#include <string>
#include <string_view>

namespace secure_storage {

inline std::string crash_value(std::string_view key, unsigned long seq) {
    std::string value = std::string(key) + " " + std::to_string(seq) + " ";
    const std::size_t length = 1 + (seq * 7919 + key.size() * 104729) % 16384;
    while (value.size() < length) value.push_back(static_cast<char>('a' + (value.size() + seq) % 26));
    return value;
}

}  // namespace secure_storage
