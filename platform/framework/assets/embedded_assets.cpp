/*
 * Serves embedded frontend files by looking up a key in the asset table and unpacking its Brotli
 * stream into a Body, and collects the script hashes that apply to a page. Body owns one growable
 * block from the malloc family; the decoder writes directly behind its current end and then
 * advances the size. An unknown key and a stream that cannot be decoded both come back as an empty
 * optional.
 */
#include "platform/framework/assets/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace framework::assets {

namespace {

// Bounded pieces keep each decoder call short whatever the asset's size.
constexpr std::size_t kChunk = 4096;

// Lets the unique_ptr destroy the decoder on every return path of decode_brotli.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

// ---- Body ------------------------------------------------------------------------

Body::Body(std::span<const std::uint8_t> bytes) {
    // Empty input allocates nothing and leaves a null pointer with size 0, which the other members
    // accept.
    if (bytes.empty()) return;
    std::memcpy(reserve_after_end(bytes.size()), bytes.data(), bytes.size());
    size_ = bytes.size();
}

Body::Body(std::string_view text)
    : Body(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

// Leaves the source null and empty, so its destructor frees nothing.
Body::Body(Body&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Body& Body::operator=(Body&& other) noexcept {
    // Without this test a self-assignment would free the block and then keep the dangling pointer.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Body::~Body() { std::free(data_); }

// Ownership passes to the caller, who must release the block with std::free, since it came from
// realloc. The Body is empty afterwards and can be filled again.
std::pair<std::uint8_t*, std::size_t> Body::release() noexcept {
    capacity_ = 0;
    return {std::exchange(data_, nullptr), std::exchange(size_, 0)};
}

bool operator==(const Body& a, std::span<const std::uint8_t> b) noexcept {
    // The size test comes first so that memcmp is not called with the null pointer of an empty
    // Body.
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
}

std::uint8_t* Body::reserve_after_end(std::size_t more) {
    if (capacity_ - size_ < more) {
        // Doubling keeps repeated growth cheap, and the sum covers a request larger than that.
        // With capacity 1000, size 1000 and 4096 more, the result is max(2000, 5096) = 5096.
        std::size_t wanted = std::max(capacity_ * 2, size_ + more);
        // realloc acts as malloc on a null pointer and may move the block, so pointers into the
        // old block are invalid after this call.
        void* grown = std::realloc(data_, wanted);
        // Exhausted memory ends the process, as a failed allocation does anywhere.
        if (!grown) std::abort();
        data_ = static_cast<std::uint8_t*>(grown);
        capacity_ = wanted;
    }
    return data_ + size_;
}

// ---- decoding --------------------------------------------------------------------

std::optional<Body> decode_brotli(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    // The buffer starts at the stored length and grows as the output needs;
    // the decoder writes each piece straight into it.
    Body out;
    out.reserve_after_end(stream.size());
    std::size_t fed = 0;  // bytes handed to the decoder so far
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = 0;
    for (;;) {
        // A new piece is handed over only once the last is used up. A stream of 10000 bytes is fed
        // as 4096, 4096 and 1808.
        if (available_in == 0 && fed < stream.size()) {
            next_in = stream.data() + fed;
            available_in = std::min(kChunk, stream.size() - fed);
            fed += available_in;
        }
        // Guarantees room for at least one byte, so each call can make progress. The output
        // pointer is taken afterwards because growing may move the buffer.
        if (out.capacity_ == out.size_) out.reserve_after_end(kChunk);
        std::uint8_t* next_out = out.data_ + out.size_;
        std::uint8_t* const piece = next_out;
        std::size_t available_out = std::min(kChunk, out.capacity_ - out.size_);
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder advances next_out past what it wrote, so the distance from the piece's start
        // is the number of new bytes. This is counted before the result is examined, so the last
        // piece is included on success.
        out.size_ += static_cast<std::size_t>(next_out - piece);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // An empty stream also ends here, in the first round, because nothing is left to
                // feed.
                if (fed == stream.size()) return std::nullopt;  // the stream ends before its last block
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::optional<Body> EmbeddedAssets::get(std::string_view key) const {
    const AssetEntry* entry = table_.assets.find(key);
    if (entry == nullptr) return std::nullopt;
    // The result is not cached: each call unpacks the asset again and the caller owns its own
    // copy.
    return decode_brotli(entry->stored);
}

// Shared hashes come first, then the page's own; a page without an entry gets the shared ones
// alone. The vector is new, but its views point at text held by the table.
std::vector<std::string_view> EmbeddedAssets::csp_hashes(std::string_view page_key) const {
    std::vector<std::string_view> sources(table_.script_hashes.begin(), table_.script_hashes.end());
    if (const PageHashes* page = table_.page_hashes.find(page_key)) {
        sources.insert(sources.end(), page->sources.begin(), page->sources.end());
    }
    return sources;
}

}  // namespace framework::assets
