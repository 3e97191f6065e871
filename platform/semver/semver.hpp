// Semantic Versioning 2.0.0: parsing and ordering. Precedence follows the
// standard; the updater additionally breaks ties on build metadata, so that a
// rebuilt release (1.2.3+1) counts as newer than the one it replaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, as written
    std::vector<std::string> build;  // build-metadata identifiers, as written

    std::string to_string() const;
    // Equal in every part, pre-release and build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
};

// Strict grammar: no "v" prefix, no surrounding space, numbers without leading
// zeros that fit in 64 bits.
[[nodiscard]] base::Result<Version> parse(std::string_view text);

// Standard precedence (build metadata ignored): negative, zero or positive.
int compare_precedence(const Version& a, const Version& b);

// Precedence, then build metadata: absent ranks lowest; identifiers in turn,
// all-digit ones numerically and below the others, the others by ASCII order;
// with every shared identifier equal the shorter list ranks lower.
int compare_with_build(const Version& a, const Version& b);

}  // namespace semver
