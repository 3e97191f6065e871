// The asset object: owns the embedded table and decodes an asset each time it
// is asked for one. It only reads static data, so any number of threads may
// use one object at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/framework/assets/asset_table.hpp"

namespace framework::assets {

using Bytes = std::vector<std::uint8_t>;

// The bytes of one answer, in memory from malloc: a decode grows them in
// place (realloc moves no bytes of a large block) and a backend hands them to
// the web view as they are, without a copy.
class Body {
public:
    Body() noexcept = default;
    explicit Body(std::span<const std::uint8_t> bytes);  // a copy
    explicit Body(std::string_view text);                // a copy
    Body(Body&& other) noexcept;
    Body& operator=(Body&& other) noexcept;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body();

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

    // The memory and its size, from now on the caller's to free with std::free.
    std::pair<std::uint8_t*, std::size_t> release() noexcept;

    friend bool operator==(const Body& a, const Body& b) noexcept { return a == b.bytes(); }
    friend bool operator==(const Body& a, std::span<const std::uint8_t> b) noexcept;

private:
    friend std::optional<Body> decode_brotli(std::span<const std::uint8_t> stream);

    // Room for at least `more` bytes after the end, doubling the capacity.
    std::uint8_t* reserve_after_end(std::size_t more);

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Decodes one whole Brotli stream, or nothing when it is corrupt or cut short.
std::optional<Body> decode_brotli(std::span<const std::uint8_t> stream);

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(AssetTable table) noexcept : table_(table) {}

    // Called by the framework once; the table needs no preparation.
    void setup() noexcept {}

    // The decoded asset, or nothing for an absent key or a stream that does not
    // decode. Nothing is cached: every call decodes afresh.
    std::optional<Body> get(std::string_view key) const;

    // Every entry with its stored (still compressed) bytes, in stored order.
    std::span<const AssetEntry> list() const noexcept { return table_.assets.entries; }

    // The script hashes followed by the page's own sources.
    std::vector<std::string_view> csp_hashes(std::string_view page_key) const;

    const AssetTable& table() const noexcept { return table_; }

private:
    AssetTable table_;
};

}  // namespace framework::assets
