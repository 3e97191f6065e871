// The build-time side of the asset table: reads the frontend directory,
// compresses every file, hashes the scripts, fixes the perfect-hash maps and
// writes the C++ source that holds it all.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/assets/generated_assets.hpp"
#include "platform/base/error.hpp"
#include "platform/framework/assets/perfect_hash.hpp"

namespace app::config::assets {

inline constexpr int kWindowBits = 22;  // every stream declares a 4 MiB window

struct PerfectHash {
    std::uint64_t hash_seed = 0;
    std::vector<framework::assets::Displacement> displacements;
    // slots[i] is the index (into the input keys) of the key stored in slot i.
    std::vector<std::size_t> slots;
};

// Keys must differ. Deterministic: the same keys give the same map.
base::Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys);

base::Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> content, int quality,
                                                 std::string_view key);

// "'sha256-" + standard Base64 of the SHA-256 of `content` + "'".
std::string script_hash_source(std::span<const std::uint8_t> content);

std::array<std::uint8_t, kIconBytes> draw_icon();

struct GeneratorOptions {
    std::filesystem::path frontend;
    std::filesystem::path cpp_out;
    std::filesystem::path blob_out;
    std::string symbol;  // names the blob's symbol
    int quality = 5;
    unsigned jobs = 0;  // 0: one per processor
};

base::Result<> generate(const GeneratorOptions& options);

}  // namespace app::config::assets
