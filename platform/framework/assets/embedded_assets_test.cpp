/*
 * Holds the generated asset table against a directory of plain files and feeds EmbeddedAssets
 * small hand-made tables for the cases the generated one cannot show. The first tests walk list()
 * and decode each stored stream, through get() or through the Brotli library directly, and compare
 * the result with the file on disk. The later ones look up keys that are nearly right, cut or
 * spoil a stream, and check the order of the policy hashes. The hand-made tables only borrow their
 * entries and spans, so each test keeps those as locals that outlive the table.
 */
#include "platform/framework/assets/embedded_assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app/config/assets/generated_assets.hpp"

namespace framework::assets {
namespace {

namespace fs = std::filesystem;
const fs::path kFixture = QV_ASSETS_FIXTURE_DIR;

// A file that cannot be opened yields no bytes instead of an error, so it shows up as a failed
// comparison in the caller.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the keys from the paths below the fixture directory, with forward slashes and a leading
// one: blob/random.bin becomes "/blob/random.bin". Directories themselves give no key.
std::set<std::string> fixture_keys() {
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
        if (entry.is_regular_file()) keys.insert("/" + fs::relative(entry.path(), kFixture).generic_string());
    }
    return keys;
}

// A table of one entry: with a single slot any displacement finds it.
constexpr Displacement kOneSlot[] = {{0, 0}};

// The entry and both spans must outlive the returned table. Pass at most one page, since the page
// map shares the single zero displacement, which reaches a given key for certain only when there
// is one slot.
AssetTable one_entry_table(const AssetEntry* entry, std::span<const std::string_view> script_hashes = {},
                           std::span<const PageHashes> pages = {}) {
    return AssetTable{{0, kOneSlot, {entry, 1}}, script_hashes, {0, kOneSlot, pages}};
}

TEST(EmbeddedAssets, EveryStoredStreamDecodesToItsFile) {
    const EmbeddedAssets assets(app::config::assets::asset_table());
    std::set<std::string> listed;
    for (const AssetEntry& entry : assets.list()) {
        listed.insert(std::string(entry.key));
        const std::optional<Body> decoded = assets.get(entry.key);
        ASSERT_TRUE(decoded) << entry.key;
        // The leading slash is dropped because joining a path with an absolute one would discard
        // kFixture.
        EXPECT_EQ(*decoded, read_file(kFixture / std::string(entry.key.substr(1)))) << entry.key;
    }
    // Comparing whole sets catches a file without an entry as well as an entry without a file.
    EXPECT_EQ(listed, fixture_keys());
}

TEST(EmbeddedAssets, ListYieldsTheStoredStreamsInPlace) {
    const EmbeddedAssets assets(app::config::assets::asset_table());
    const std::span<const AssetEntry> first = assets.list();
    const std::span<const AssetEntry> second = assets.list();
    ASSERT_EQ(first.data(), second.data());  // the static table itself, not a copy
    for (const AssetEntry& entry : first) {
        const Bytes file = read_file(kFixture / std::string(entry.key.substr(1)));
        // The stored bytes are a Brotli stream of the file, not the file.
        Bytes decoded(file.size() + 1);
        // On input this is the room in the buffer, on output the bytes written. The one spare byte
        // lets a stream that decodes to one byte too many finish and then fail the comparison by
        // its size.
        std::size_t decoded_size = decoded.size();
        ASSERT_EQ(BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &decoded_size, decoded.data()),
                  BROTLI_DECODER_RESULT_SUCCESS)
            << entry.key;
        decoded.resize(decoded_size);
        EXPECT_EQ(decoded, file) << entry.key;
        // Both ranges are given with their ends, so a difference in length alone already counts as
        // different.
        EXPECT_FALSE(std::equal(entry.stored.begin(), entry.stored.end(), file.begin(), file.end())) << entry.key;
    }
}

TEST(EmbeddedAssets, PerfectHashFindsEveryKeyAndRejectsNearMisses) {
    const AssetTable table = app::config::assets::asset_table();
    const std::set<std::string> keys = fixture_keys();
    for (const std::string& key : keys) {
        const AssetEntry* entry = table.assets.find(key);
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_EQ(entry->key, key);
        std::string upper = key;
        // Flipping this bit changes the case of an ASCII letter, 'i' (0x69) to 'I' (0x49), and
        // turns any other character into a different one, so the result is never the key itself.
        upper[1] = static_cast<char>(upper[1] ^ 0x20);
        for (const std::string& miss : {key + "x", key.substr(0, key.size() - 1), key.substr(1), key + "/", upper,
                                        std::string(key).append(1, '\0')}) {
            // A near miss of one key may be another real key, and finding that one is right.
            if (!keys.contains(miss)) {
                EXPECT_EQ(table.assets.find(miss), nullptr) << miss;
            }
        }
    }
    EXPECT_EQ(table.assets.find(""), nullptr);
}

TEST(EmbeddedAssets, AbsentKeyGivesNothing) {
    const EmbeddedAssets assets(app::config::assets::asset_table());
    EXPECT_FALSE(assets.get("/missing.js"));
    EXPECT_FALSE(assets.get("index.html"));  // keys begin with "/"
    EXPECT_TRUE(assets.get("/index.html"));
}

TEST(EmbeddedAssets, CutOrCorruptStreamGivesNothing) {
    const EmbeddedAssets fixture(app::config::assets::asset_table());
    // The incompressible file's stream spans several 4 KiB input chunks.
    const AssetEntry* big = fixture.table().assets.find("/blob/random.bin");
    ASSERT_NE(big, nullptr);
    // Makes sure that the cut at 4096 bytes below falls inside the stream and not at its end.
    ASSERT_GT(big->stored.size(), 3u * 4096u);
    const Bytes whole(big->stored.begin(), big->stored.end());

    // The cuts leave nothing, a single byte, exactly one input chunk, half, and all but the last
    // byte.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, whole.size() / 2, whole.size() - 1}) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
        const AssetEntry entry{"/blob/random.bin", cut};
        const EmbeddedAssets assets(one_entry_table(&entry));
        EXPECT_FALSE(assets.get("/blob/random.bin")) << "kept " << keep;
    }
    const Bytes garbage(64, 0xff);
    const AssetEntry corrupt{"/index.html", garbage};
    EXPECT_FALSE(EmbeddedAssets(one_entry_table(&corrupt)).get("/index.html"));

    // The same bytes uncut decode through the same kind of table, so the failures above come from
    // the cuts and not from the look-up.
    const AssetEntry intact{"/blob/random.bin", whole};
    EXPECT_TRUE(EmbeddedAssets(one_entry_table(&intact)).get("/blob/random.bin"));
}

TEST(EmbeddedAssets, PolicyHashesAreTheScriptsThenThePagesOwn) {
    const std::string_view scripts[] = {"'sha256-a'", "'sha256-b'"};
    const std::string_view page_sources[] = {"'sha256-page'"};
    const PageHashes pages[] = {{"/index.html", page_sources}};
    // The stream may stay empty because this test never calls get().
    const AssetEntry entry{"/index.html", {}};
    EmbeddedAssets assets(one_entry_table(&entry, scripts, pages));
    assets.setup();
    EXPECT_EQ(assets.csp_hashes("/index.html"),
              (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'", "'sha256-page'"}));
    EXPECT_EQ(assets.csp_hashes("/other.html"), (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'"}));

    // The generated table's entry page adds nothing of its own.
    const EmbeddedAssets fixture(app::config::assets::asset_table());
    const auto hashes = fixture.csp_hashes("/index.html");
    EXPECT_TRUE(std::equal(hashes.begin(), hashes.end(), fixture.table().script_hashes.begin(),
                           fixture.table().script_hashes.end()));
}

}  // namespace
}  // namespace framework::assets
