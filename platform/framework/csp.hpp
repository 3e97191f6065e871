// The content security policy as the configuration holds it: directive name to
// its sources, joined by single spaces. The map's hash is seeded at random when
// the policy is built, so the order of directives carries no meaning anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace framework {

struct SeededHash {
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view text) const noexcept {
        // FNV-1a over the seed and the text.
        std::uint64_t h = 1469598103934665603ULL ^ seed;
        for (unsigned char c : text) {
            h ^= c;
            h *= 1099511628211ULL;
        }
        return static_cast<std::size_t>(h);
    }
};

using Csp = std::unordered_map<std::string, std::string, SeededHash, std::equal_to<>>;

}  // namespace framework
