/*
 * Tests the generator from two sides. Some cases inspect the table and icon linked into the test
 * program, which were generated from the fixture directory; others call build_perfect_hash() and
 * compress() directly on made-up input. Expected script hashes are worked out afresh from the
 * fixture files, and streams are judged by their header bits and by decoding them again.
 */
#include "app/config/assets/asset_gen.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app/config/assets/generated_assets.hpp"
#include "platform/framework/assets/embedded_assets.hpp"

namespace app::config::assets {
namespace {

namespace fs = std::filesystem;
using framework::assets::AssetEntry;
using framework::assets::AssetTable;

// Must be the directory the linked table was generated from, or the script hashes will not match.
const fs::path kFixture = QV_ASSETS_FIXTURE_DIR;

// A file that cannot be opened reads as empty, which shows up later as a hash mismatch.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The window size that a Brotli stream header declares (RFC 7932, 9.1).
int declared_window_bits(std::span<const std::uint8_t> stream) {
    if (stream.empty()) return -1;
    const std::uint8_t first = stream[0];
    // A clear lowest bit is the whole code for 16 bits.
    if ((first & 1) == 0) return 16;
    const int n = (first >> 1) & 7;
    // The next three bits, when not zero, give 18 to 24. A first byte ending in 1011 has n = 5, so
    // 17 + 5 = 22, the value of kWindowBits.
    if (n != 0) return 17 + n;
    const int m = (first >> 4) & 7;
    // With n zero, three more bits decide: 0 means 17, 2 to 7 mean 10 to 15, and 1 is no ordinary
    // window size.
    return m == 1 ? -1 : (m == 0 ? 17 : 8 + m);
}

TEST(Generator, EveryStreamDeclaresAFourMebibyteWindow) {
    const AssetTable table = asset_table();
    // Without entries the loop would check nothing and still pass.
    ASSERT_FALSE(table.assets.entries.empty());
    for (const AssetEntry& entry : table.assets.entries) {
        EXPECT_EQ(declared_window_bits(entry.stored), kWindowBits) << entry.key;
    }
}

TEST(Generator, ScriptHashesAreTheSortedDistinctHashesOfEveryScript) {
    // Returns 1 when the library is already initialised, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    // A set sorts and drops duplicates, matching the sort and unique steps in generate().
    std::set<std::string> expected;
    std::size_t scripts = 0;
    for (const auto& file : fs::recursive_directory_iterator(kFixture)) {
        if (!file.is_regular_file() || file.path().extension() != ".js") continue;
        ++scripts;
        const auto content = read_file(file.path());
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, content.data(), content.size());
        char base64[64];
        sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
        expected.insert("'sha256-" + std::string(base64) + "'");
    }
    ASSERT_LT(expected.size(), scripts);  // the fixture holds two identical scripts

    const AssetTable table = asset_table();
    const std::vector<std::string> listed(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(listed, std::vector<std::string>(expected.begin(), expected.end()));  // ascending, distinct
    for (const std::string& source : listed) {
        // 8 characters for 'sha256- with its opening quote, 44 of Base64 for 32 bytes, and the
        // closing quote: 53. The Base64 ends in one = sign.
        EXPECT_EQ(source.size(), 53u);
        EXPECT_TRUE(source.starts_with("'sha256-") && source.ends_with("='")) << source;
    }
}

TEST(Generator, EntryPageHasAnEmptyPageList) {
    const AssetTable table = asset_table();
    ASSERT_EQ(table.page_hashes.entries.size(), 1u);
    const framework::assets::PageHashes* page = table.page_hashes.find("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->sources.empty());
    // A one-entry map has a single slot for any key to land in, so a null here shows that find()
    // compares the stored key.
    EXPECT_EQ(table.page_hashes.find("/index.htm"), nullptr);
}

TEST(Generator, IconHasClearCornersAndAnOpaqueMiddle) {
    const auto icon = default_window_icon();
    EXPECT_EQ(icon.data(), default_window_icon().data());  // the program's data, not a copy
    auto alpha = [&](std::size_t x, std::size_t y) { return icon[(y * kIconWidth + x) * 4 + 3]; };
    // Pixel (1, 1) is clear too: its innermost sample, at 1.875, lies 7.125 from the corner's
    // centre on both axes, about 10.1 away against a radius of 8.
    for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}, {1u, 1u}, {30u, 30u}}) {
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    }
    std::size_t clear = 0, opaque = 0;
    for (std::size_t i = 3; i < icon.size(); i += 4) {
        clear += icon[i] == 0;
        opaque += icon[i] == 255;
        if (icon[i] == 0) {
            EXPECT_EQ(icon[i - 1] | icon[i - 2] | icon[i - 3], 0);
        }
    }
    EXPECT_GT(clear, 0u);
    // Half of the 1024 pixels.
    EXPECT_GT(opaque, 512u);
    EXPECT_EQ(alpha(16, 2), 255);
}

TEST(PerfectHashBuilder, PlacesManyKeysEachInItsOwnSlot) {
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back("/_expo/static/js/web/chunk-" + std::to_string(i * 7919) + ".js");
    const auto built = build_perfect_hash(keys);
    ASSERT_TRUE(built) << built.error().text;
    // Five keys a bucket, rounded up: (5000 + 4) / 5 = 1000.
    EXPECT_EQ(built->displacements.size(), 1000u);

    std::vector<AssetEntry> entries;
    // Entries must follow slot order, as in generate(), because a lookup turns the key into a slot
    // number.
    for (std::size_t index : built->slots) entries.push_back(AssetEntry{keys[index], {}});
    const framework::assets::PerfectMap<AssetEntry> map{built->hash_seed, built->displacements, entries};
    for (const std::string& key : keys) {
        const AssetEntry* found = map.find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->key, key);
        // All 5000 slots are taken, so an absent key meets some other key's entry and must be told
        // apart by comparison.
        EXPECT_EQ(map.find(key + "?"), nullptr);
    }
    EXPECT_EQ(build_perfect_hash(keys)->slots, built->slots);  // the same build gives the same table
}

TEST(Compress, RoundTripsEmptyAndLargeContent) {
    // Size 0 matters most: it is the case for which compress() uses the streaming encoder, to keep
    // the declared window at 22 bits.
    const std::pair<std::size_t, int> cases[] = {{0, 5}, {1, 5}, {300000, 5}, {0, 11}, {100, 10}, {5000, 11}};
    for (const auto& [size, quality] : cases) {
        std::vector<std::uint8_t> content(size);
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
        const auto stream = compress(content, quality, "/x.bin");
        ASSERT_TRUE(stream);
        EXPECT_EQ(declared_window_bits(*stream), kWindowBits) << size << " at " << quality;
        EXPECT_EQ(framework::assets::decode_brotli(*stream), content) << size << " at " << quality;
    }
}

}  // namespace
}  // namespace app::config::assets
