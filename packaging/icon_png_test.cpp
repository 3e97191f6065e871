/*
 * Encodes pixels to PNG and reads them back with an independent decoder, so a wrong header,
 * checksum, row layout or channel order shows up as a refusal or a mismatch. The square icon is
 * the real input, and the small wide image catches swapped dimensions.
 */
#include "packaging/icon_png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <vector>

#include "app/config/assets/asset_gen.hpp"

namespace packaging {
namespace {

// Decoded by gdk-pixbuf, which icon themes load their PNG files with: rows
// from the top, 4 bytes a pixel, straight alpha; empty when it refuses.
std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& png, int& width, int& height) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    std::vector<std::uint8_t> out;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        width = gdk_pixbuf_get_width(pixbuf);
        height = gdk_pixbuf_get_height(pixbuf);
        if (gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
            gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
            const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
            for (int y = 0; y < height; ++y) {
                // Rows may be padded, so each starts a full stride after the last and only its
                // width * 4 pixel bytes are copied.
                const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * gdk_pixbuf_get_rowstride(pixbuf);
                out.insert(out.end(), row, row + width * 4);
            }
        }
    } else {
        // A loader must be closed before its last reference goes, even when it refused the data.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    // The loader owns the pixbuf, so it is released only after the pixels are copied.
    g_object_unref(loader);
    return out;
}

TEST(IconPng, DecodesToTheSamePixels) {
    namespace assets = app::config::assets;
    const auto icon = assets::draw_icon();
    // A wide image too, where width and height cannot stand in for each other.
    std::vector<std::uint8_t> wide(3 * 2 * 4);
    // The 24 values run from 0 to 23 * 11 = 253 without wrapping, so no two bytes are equal and
    // any swap is visible.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(i * 11);
    struct Case {
        std::vector<std::uint8_t> rgba;
        int width, height;
    };
    for (const Case& c : {Case{{icon.begin(), icon.end()}, 32, 32}, Case{wide, 3, 2}}) {
        auto png = encode_png(c.rgba, c.width, c.height);
        ASSERT_TRUE(png) << png.error().text;
        int width = 0, height = 0;
        const std::vector<std::uint8_t> decoded = decode(*png, width, height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(decoded, c.rgba) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace packaging
