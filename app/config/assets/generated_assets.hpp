// What a library made by qv_embed_assets defines: the asset table and the
// default window icon, as references to data fixed in the program. Link exactly
// one such library into a program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/framework/assets/asset_table.hpp"

namespace app::config::assets {

inline constexpr std::size_t kIconWidth = 32;
inline constexpr std::size_t kIconHeight = 32;
// Rows from the top, 4 bytes a pixel: red, green, blue, straight alpha.
inline constexpr std::size_t kIconBytes = kIconWidth * kIconHeight * 4;

// Put together from static parts: decodes, copies and indexes nothing.
framework::assets::AssetTable asset_table() noexcept;

std::span<const std::uint8_t, kIconBytes> default_window_icon() noexcept;

}  // namespace app::config::assets
