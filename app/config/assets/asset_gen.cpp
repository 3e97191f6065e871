#include "app/config/assets/asset_gen.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace app::config::assets {

namespace fs = std::filesystem;
using framework::assets::Displacement;
using framework::assets::KeyHashes;

namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kSeedAttempts = 1000;
constexpr std::string_view kEntryPage = "/index.html";

std::uint64_t next_seed(std::uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    return framework::assets::detail::mix(state);
}

// Tries one hash seed; nothing when some bucket finds no free displacement.
std::optional<PerfectHash> try_seed(const std::vector<std::string>& keys, std::uint64_t seed,
                                    std::size_t bucket_count) {
    const std::size_t n = keys.size();
    std::vector<KeyHashes> hashes;
    hashes.reserve(n);
    for (const std::string& key : keys) hashes.push_back(framework::assets::hash_key(key, seed));

    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].bucket % bucket_count].push_back(i);
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    // Largest buckets first, while the table is still empty.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    PerfectHash result{seed, std::vector<Displacement>(bucket_count, Displacement{0, 0}),
                       std::vector<std::size_t>(n, kFree)};
    std::vector<std::size_t> taken_by_try(n, 0);  // marks slots claimed during the current try
    std::size_t try_id = 0;
    std::vector<std::size_t> claimed;
    for (std::size_t b : order) {
        const std::vector<std::size_t>& members = buckets[b];
        if (members.empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++try_id;
                claimed.clear();
                bool fits = true;
                for (std::size_t key : members) {
                    const std::size_t slot = framework::assets::slot_of(hashes[key], {d1, d2}, n);
                    if (result.slots[slot] != kFree || taken_by_try[slot] == try_id) {
                        fits = false;
                        break;
                    }
                    taken_by_try[slot] = try_id;
                    claimed.push_back(slot);
                }
                if (!fits) continue;
                for (std::size_t k = 0; k < members.size(); ++k) result.slots[claimed[k]] = members[k];
                result.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return result;
}

base::Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("cannot read " + path.string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::fail("cannot read " + path.string());
    return bytes;
}

base::Result<> write_file(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Write beside the target and rename, so an interrupted build leaves no half file.
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) return base::fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, path, ec);
    if (ec) return base::fail("cannot rename " + temporary.string() + ": " + ec.message());
    return {};
}

BrotliEncoderMode mode_for(std::string_view key) {
    for (std::string_view text_like : {".js", ".css", ".html", ".json", ".txt", ".svg", ".map", ".xml"}) {
        if (key.ends_with(text_like)) return BROTLI_MODE_TEXT;
    }
    if (key.ends_with(".woff2") || key.ends_with(".woff") || key.ends_with(".ttf") || key.ends_with(".otf")) {
        return BROTLI_MODE_FONT;
    }
    return BROTLI_MODE_GENERIC;
}

// A C++ string literal for any bytes: octal escapes of fixed width cannot run
// into the next character.
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                   static_cast<char>('0' + (c & 7))};
            out.append(digits, 4);
        }
    }
    out.push_back('"');
    return out;
}

std::string string_view_of(std::string_view text) {
    return "std::string_view{" + literal(text) + ", " + std::to_string(text.size()) + "}";
}

// Assembler string: the path goes into .incbin "...".
std::string assembler_string(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string displacements_array(std::string_view name, const PerfectHash& map) {
    std::string out = "constinit const Displacement " + std::string(name) + "[] = {";
    for (const Displacement& d : map.displacements) {
        out += "{" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u}, ";
    }
    if (map.displacements.empty()) out += "{0u, 0u}";  // a zero-length array is not C++
    out += "};\n";
    return out;
}

struct Asset {
    std::string key;
    fs::path path;
    std::vector<std::uint8_t> stored;
    std::optional<std::string> script_hash;
};

base::Result<std::vector<Asset>> collect(const fs::path& frontend) {
    std::error_code ec;
    if (!fs::is_directory(frontend, ec)) return base::fail("not a directory: " + frontend.string());
    std::vector<Asset> assets;
    for (auto it = fs::recursive_directory_iterator(frontend, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string relative = fs::relative(it->path(), frontend, ec).generic_string();
        if (ec) break;
        assets.push_back(Asset{"/" + relative, it->path(), {}, std::nullopt});
    }
    if (ec) return base::fail("cannot list " + frontend.string() + ": " + ec.message());
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    return assets;
}

base::Result<> compress_all(std::vector<Asset>& assets, int quality, unsigned jobs) {
    if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(std::max<std::size_t>(1, assets.size())));
    // Largest files first, so that one big file does not start last.
    std::vector<std::size_t> order(assets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::uintmax_t> sizes(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) {
        std::error_code ec;
        sizes[i] = fs::file_size(assets[i].path, ec);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });

    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::optional<base::Error> first_error;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
            Asset& asset = assets[order[i]];
            auto result = [&]() -> base::Result<> {
                QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> content, read_file(asset.path));
                QV_ASSIGN_OR_RETURN(asset.stored, compress(content, quality, asset.key));
                if (asset.key.ends_with(".js")) asset.script_hash = script_hash_source(content);
                return {};
            }();
            if (!result) {
                std::lock_guard lock(error_mutex);
                if (!first_error) first_error = result.error();
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned j = 1; j < jobs; ++j) workers.emplace_back(work);
    work();
    for (std::thread& worker : workers) worker.join();
    if (first_error) return std::unexpected(*first_error);
    return {};
}

}  // namespace

base::Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys) {
    if (keys.empty()) return PerfectHash{};
    const std::size_t bucket_count = (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket;
    std::uint64_t state = 0x51a3c0ffee5eedULL;
    for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
        if (auto map = try_seed(keys, next_seed(state), bucket_count)) return std::move(*map);
    }
    return base::fail("no perfect hash found for " + std::to_string(keys.size()) + " keys (are they all different?)");
}

base::Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> content, int quality,
                                                 std::string_view key) {
    // The streaming encoder, because the one-shot call writes a bare 16-bit
    // window header for an empty file and every stream must declare 2^22.
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    if (!encoder || !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality)) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kWindowBits) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, mode_for(key)) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                                   static_cast<std::uint32_t>(std::min<std::size_t>(content.size(), 1u << 30)))) {
        return base::fail("cannot set up the compressor for " + std::string(key));
    }
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 64);
    std::size_t available_in = content.size();
    const std::uint8_t* next_in = content.data();
    std::size_t available_out = out.size();
    std::uint8_t* next_out = out.data();
    while (!BrotliEncoderIsFinished(encoder.get())) {
        if (available_out == 0) {
            const std::size_t used = out.size();
            out.resize(used * 2);
            next_out = out.data() + used;
            available_out = out.size() - used;
        }
        if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                         &available_out, &next_out, nullptr)) {
            return base::fail("cannot compress " + std::string(key));
        }
    }
    out.resize(out.size() - available_out);
    return out;
}

std::string script_hash_source(std::span<const std::uint8_t> content) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, content.data(), content.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

std::array<std::uint8_t, kIconBytes> draw_icon() {
    // A rounded square in the product's teal with a white ring, drawn with 4x4
    // samples a pixel so the edges are smooth; outside the square is clear.
    constexpr int kSamples = 4;
    constexpr double kSize = 32.0, kInset = 1.0, kRadius = 8.0;
    constexpr double kRingOuter = 9.5, kRingInner = 6.0;
    std::array<std::uint8_t, kIconBytes> icon{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            int inside = 0, ring = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double px = x + (sx + 0.5) / kSamples, py = y + (sy + 0.5) / kSamples;
                    // Distance outside the rounded square (<= 0 inside).
                    const double qx = std::abs(px - kSize / 2) - (kSize / 2 - kInset - kRadius);
                    const double qy = std::abs(py - kSize / 2) - (kSize / 2 - kInset - kRadius);
                    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) - kRadius;
                    if (outside > 0) continue;
                    ++inside;
                    const double r = std::hypot(px - kSize / 2, py - kSize / 2);
                    if (r <= kRingOuter && r >= kRingInner) ++ring;
                }
            }
            const double cover = static_cast<double>(inside) / (kSamples * kSamples);
            const double white = inside == 0 ? 0.0 : static_cast<double>(ring) / inside;
            const double shade = 1.0 - 0.25 * y / 31.0;  // a gentle top-to-bottom fall-off
            auto channel = [&](double base) {
                return static_cast<std::uint8_t>(std::lround(255.0 * (white + (1.0 - white) * base * shade)));
            };
            std::uint8_t* pixel = icon.data() + (y * 32 + x) * 4;
            pixel[0] = channel(0.10);
            pixel[1] = channel(0.55);
            pixel[2] = channel(0.60);
            pixel[3] = static_cast<std::uint8_t>(std::lround(255.0 * cover));
            if (pixel[3] == 0) pixel[0] = pixel[1] = pixel[2] = 0;
        }
    }
    return icon;
}

base::Result<> generate(const GeneratorOptions& options) {
    if (sodium_init() < 0) return base::fail("cannot initialise libsodium");
    if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY) {
        return base::fail("quality must be 0 to 11");
    }
    QV_ASSIGN_OR_RETURN(std::vector<Asset> assets, collect(options.frontend));
    QV_TRY(compress_all(assets, options.quality, options.jobs));

    std::vector<std::string> keys;
    for (const Asset& asset : assets) keys.push_back(asset.key);
    QV_ASSIGN_OR_RETURN(PerfectHash asset_map, build_perfect_hash(keys));
    const std::vector<std::string> page_keys{std::string(kEntryPage)};
    QV_ASSIGN_OR_RETURN(PerfectHash page_map, build_perfect_hash(page_keys));

    std::vector<std::string> script_hashes;
    for (const Asset& asset : assets) {
        if (asset.script_hash) script_hashes.push_back(*asset.script_hash);
    }
    std::sort(script_hashes.begin(), script_hashes.end());
    script_hashes.erase(std::unique(script_hashes.begin(), script_hashes.end()), script_hashes.end());

    // The blob holds the streams in slot order, so list() walks it front to back.
    std::string blob;
    std::vector<std::size_t> offsets;
    for (std::size_t index : asset_map.slots) {
        offsets.push_back(blob.size());
        blob.append(reinterpret_cast<const char*>(assets[index].stored.data()), assets[index].stored.size());
    }
    const std::size_t blob_bytes = std::max<std::size_t>(blob.size(), 1);  // a zero-length array is not C++
    if (blob.empty()) blob.push_back('\0');

    const std::string symbol = "qv_asset_blob_" + options.symbol;
    const std::string absolute_blob = fs::absolute(options.blob_out).string();
    const std::string assembler = ".section .rodata." + symbol + ",\"a\",@progbits\n"
                                  ".balign 16\n"
                                  ".globl " + symbol + "\n"
                                  ".hidden " + symbol + "\n"
                                  ".type " + symbol + ", @object\n" +
                                  symbol + ":\n"
                                  ".incbin \"" + assembler_string(absolute_blob) + "\"\n"
                                  ".size " + symbol + ", .-" + symbol + "\n"
                                  ".previous\n";
    std::ostringstream cpp;
    cpp << "// Generated by qv_asset_gen from " << options.frontend.generic_string() << "; do not edit.\n"
        << "#include \"app/config/assets/generated_assets.hpp\"\n\n"
        << "// The streams, straight from the blob file: no literal for the compiler to parse.\n"
        << "extern \"C\" const std::uint8_t " << symbol << "[" << blob_bytes << "];\n"
        << "asm(" << literal(assembler) << ");\n\n"
        << "namespace {\n\n"
        << "using framework::assets::AssetEntry;\n"
        << "using framework::assets::Displacement;\n"
        << "using framework::assets::PageHashes;\n\n";

    cpp << "constinit const AssetEntry kAssets[] = {\n";
    for (std::size_t slot = 0; slot < asset_map.slots.size(); ++slot) {
        const Asset& asset = assets[asset_map.slots[slot]];
        cpp << "    {" << string_view_of(asset.key) << ", {" << symbol << " + " << offsets[slot] << ", "
            << asset.stored.size() << "u}},\n";
    }
    if (assets.empty()) cpp << "    {std::string_view{}, {}},\n";
    cpp << "};\n";
    cpp << displacements_array("kAssetDisplacements", asset_map);

    cpp << "constinit const std::string_view kScriptHashes[] = {\n";
    for (const std::string& source : script_hashes) cpp << "    " << string_view_of(source) << ",\n";
    if (script_hashes.empty()) cpp << "    std::string_view{},\n";
    cpp << "};\n";

    cpp << "constinit const PageHashes kPages[] = {\n";
    for (std::size_t index : page_map.slots) cpp << "    {" << string_view_of(page_keys[index]) << ", {}},\n";
    cpp << "};\n";
    cpp << displacements_array("kPageDisplacements", page_map);

    cpp << "constinit const std::uint8_t kIcon[app::config::assets::kIconBytes] = {";
    const auto icon = draw_icon();
    for (std::size_t i = 0; i < icon.size(); ++i) {
        if (i % 32 == 0) cpp << "\n   ";
        cpp << " " << static_cast<unsigned>(icon[i]) << ",";
    }
    cpp << "\n};\n\n}  // namespace\n\n"
        << "namespace app::config::assets {\n\n"
        << "framework::assets::AssetTable asset_table() noexcept {\n"
        << "    return {\n"
        << "        {" << asset_map.hash_seed << "ULL, {kAssetDisplacements, " << asset_map.displacements.size()
        << "u}, {kAssets, " << assets.size() << "u}},\n"
        << "        {kScriptHashes, " << script_hashes.size() << "u},\n"
        << "        {" << page_map.hash_seed << "ULL, kPageDisplacements, kPages},\n"
        << "    };\n"
        << "}\n\n"
        << "std::span<const std::uint8_t, kIconBytes> default_window_icon() noexcept { return kIcon; }\n\n"
        << "}  // namespace app::config::assets\n";

    QV_TRY(write_file(options.blob_out, blob));
    QV_TRY(write_file(options.cpp_out, cpp.str()));
    return {};
}

}  // namespace app::config::assets
