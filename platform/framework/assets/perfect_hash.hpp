// A map fixed at build time: one 64-bit hash key and one displacement pair per
// bucket place every key in its own slot, so a look-up is one hash, one slot
// and one comparison, with no allocation and no set-up at start. The build-time
// generator and the program share this header so that both hash alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace framework::assets {

struct KeyHashes {
    std::uint32_t bucket;  // picks the displacement pair
    std::uint32_t f1;
    std::uint32_t f2;
};

struct Displacement {
    std::uint32_t d1;
    std::uint32_t d2;
};

namespace detail {

constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    // A bijective finaliser (the one from SplitMix64).
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace detail

inline KeyHashes hash_key(std::string_view key, std::uint64_t hash_seed) noexcept {
    std::uint64_t h = detail::mix(hash_seed ^ (0x9e3779b97f4a7c15ULL * (key.size() + 1)));
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + i, 8);
        h = detail::mix(h ^ word);
    }
    std::uint64_t tail = 0;
    for (std::size_t shift = 0; i < key.size(); ++i, shift += 8) {
        tail |= std::uint64_t{static_cast<unsigned char>(key[i])} << shift;
    }
    h = detail::mix(h ^ tail ^ 0xff51afd7ed558ccdULL);
    const std::uint64_t second = detail::mix(h + 0x9e3779b97f4a7c15ULL);
    return {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
            static_cast<std::uint32_t>(second)};
}

// Slot of a key with the given displacement in a table of `slots` entries.
// (2^32-1)^2 + 2 (2^32-1) = 2^64-1, so the sum never wraps.
constexpr std::size_t slot_of(const KeyHashes& h, const Displacement& d, std::size_t slots) noexcept {
    const std::uint64_t sum = std::uint64_t{h.f1} * d.d1 + h.f2 + d.d2;
    return static_cast<std::size_t>(sum % slots);
}

// `Entry` has a `key` member convertible to std::string_view.
template <class Entry>
struct PerfectMap {
    std::uint64_t hash_seed = 0;
    std::span<const Displacement> displacements;
    std::span<const Entry> entries;

    const Entry* find(std::string_view key) const noexcept {
        if (entries.empty() || displacements.empty()) return nullptr;
        const KeyHashes h = hash_key(key, hash_seed);
        const Displacement& d = displacements[h.bucket % displacements.size()];
        const Entry& entry = entries[slot_of(h, d, entries.size())];
        return std::string_view(entry.key) == key ? &entry : nullptr;
    }
};

}  // namespace framework::assets
