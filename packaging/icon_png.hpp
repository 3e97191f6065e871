// The window icon as a PNG file, the form icon themes hold.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.hpp"

namespace packaging {

// `rgba`: rows from the top, 4 bytes a pixel, straight alpha; written as an
// 8-bit RGBA image without interlacing.
base::Result<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                   std::uint32_t height);

}  // namespace packaging
