#include "platform/framework/assets/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace framework::assets {

namespace {

// Bounded chunks keep each decoder call short whatever the asset's size.
constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<Bytes> decode_brotli(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    Bytes out;
    out.reserve(stream.size());
    std::size_t fed = 0;  // bytes handed to the decoder so far
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = 0;
    std::uint8_t chunk[kChunk];
    for (;;) {
        if (available_in == 0 && fed < stream.size()) {
            next_in = stream.data() + fed;
            available_in = std::min(kChunk, stream.size() - fed);
            fed += available_in;
        }
        std::uint8_t* next_out = chunk;
        std::size_t available_out = kChunk;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), chunk, next_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (fed == stream.size()) return std::nullopt;  // the stream ends before its last block
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::optional<Bytes> EmbeddedAssets::get(std::string_view key) const {
    const AssetEntry* entry = table_.assets.find(key);
    if (entry == nullptr) return std::nullopt;
    return decode_brotli(entry->stored);
}

std::vector<std::string_view> EmbeddedAssets::csp_hashes(std::string_view page_key) const {
    std::vector<std::string_view> sources(table_.script_hashes.begin(), table_.script_hashes.end());
    if (const PageHashes* page = table_.page_hashes.find(page_key)) {
        sources.insert(sources.end(), page->sources.begin(), page->sources.end());
    }
    return sources;
}

}  // namespace framework::assets
