// The table of embedded assets: references to data that the build fixed in the
// program. Making one copies, decodes and indexes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/framework/assets/perfect_hash.hpp"

namespace framework::assets {

// One file of the frontend: its absolute URL path and its content as one
// Brotli stream.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> stored;
};

// Policy sources that only one page adds to the shared script hashes.
struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> sources;
};

struct AssetTable {
    PerfectMap<AssetEntry> assets;
    // "'sha256-<Base64>'" of every script, ascending by bytes, no duplicates.
    std::span<const std::string_view> script_hashes;
    PerfectMap<PageHashes> page_hashes;
};

}  // namespace framework::assets
