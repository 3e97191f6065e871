// The asset object: owns the embedded table and decodes an asset each time it
// is asked for one. It only reads static data, so any number of threads may
// use one object at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/framework/assets/asset_table.hpp"

namespace framework::assets {

using Bytes = std::vector<std::uint8_t>;

// Decodes one whole Brotli stream, or nothing when it is corrupt or cut short.
std::optional<Bytes> decode_brotli(std::span<const std::uint8_t> stream);

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(AssetTable table) noexcept : table_(table) {}

    // Called by the framework once; the table needs no preparation.
    void setup() noexcept {}

    // The decoded asset, or nothing for an absent key or a stream that does not
    // decode. Nothing is cached: every call decodes afresh.
    std::optional<Bytes> get(std::string_view key) const;

    // Every entry with its stored (still compressed) bytes, in stored order.
    std::span<const AssetEntry> list() const noexcept { return table_.assets.entries; }

    // The script hashes followed by the page's own sources.
    std::vector<std::string_view> csp_hashes(std::string_view page_key) const;

    const AssetTable& table() const noexcept { return table_; }

private:
    AssetTable table_;
};

}  // namespace framework::assets
