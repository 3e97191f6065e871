// Secure storage against raw keychain calls, on a real keyring daemon, with
// 0, 300 and 3000 other items in the keyring.
//
// Each round is what the page's commands do, every command with a store of
// its own: a write of a 16 KiB value over the previous one and a read of it;
// a first write, a read and a remove (the first write's manifest lookup finds
// nothing and pays for the check of the default collection); and a read of a
// key that was never written. Each baseline is raw libsecret making the same
// item calls: the same item names and contents under another service, the
// same stores, lookups (hits and misses) and clears in the same order, with no
// digest, locking or collection check around them. Engine and baseline
// alternate (A B, then B A); printed are the ratio of their medians and the
// median of the ratios of each round's pair, which the daemon's drifting
// speed (it rewrites its file on every change) disturbs less.
//
// Usage: with-keyring.sh secure_storage_bench [ROUNDS]
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "packages/desktop/src/secure_storage/engine.hpp"
#include "packages/desktop/src/secure_storage/keyring_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "qv.bench.secure-storage";
constexpr const char* kRawService = "qv.bench.raw";
constexpr const char* kOtherService = "qv.bench.other";
constexpr std::size_t kValueBytes = 16384;
constexpr std::size_t kChunk = 2048;
constexpr std::uint32_t kChunks = kValueBytes / kChunk;

const SecretSchema& raw_schema() {
    // The engine's schema, so that the daemon matches the same attributes.
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.vantorell.quorvane.desktop.Keychain";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return value;
}

GHashTable* raw_attributes(const char* service, const std::string& account) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return t;
}

bool raw_store(const char* service, const std::string& account, std::string_view bytes) {
    GHashTable* attrs = raw_attributes(service, account);
    SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    const std::string label = std::string(service) + ": " + account;
    const bool ok = secret_password_storev_binary_sync(&raw_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                       label.c_str(), v, nullptr, &error);
    if (error) g_error_free(error);
    secret_value_unref(v);
    g_hash_table_unref(attrs);
    return ok;
}

// Found: true. Nothing found or a failure: false.
bool raw_lookup(const std::string& account) {
    GHashTable* attrs = raw_attributes(kRawService, account);
    GError* error = nullptr;
    SecretValue* v = secret_password_lookupv_binary_sync(&raw_schema(), attrs, nullptr, &error);
    const bool found = v != nullptr && error == nullptr;
    if (error) g_error_free(error);
    if (v) secret_value_unref(v);
    g_hash_table_unref(attrs);
    return found;
}

bool raw_clear(const std::string& account) {
    GHashTable* attrs = raw_attributes(kRawService, account);
    GError* error = nullptr;
    const bool ok = secret_password_clearv_sync(&raw_schema(), attrs, nullptr, &error);
    if (error) g_error_free(error);
    g_hash_table_unref(attrs);
    return ok;
}

// The engine's layout, made by hand: chunk items "KEY#G.I" and the manifest.
struct RawLayout {
    std::string key;
    std::string value;
    std::uint32_t generation = 0;
    bool stored = false;

    std::string chunk_name(std::uint32_t generation_, std::uint32_t index) const {
        return key + "#" + std::to_string(generation_) + "." + std::to_string(index);
    }
    std::string manifest() const {
        return "v2:" + std::to_string(generation) + ":" + std::to_string(kChunks) + ":" + std::string(64, 'a');
    }
    // A write: the manifest lookup, the new chunks, the manifest, then the old
    // chunks cleared.
    bool write() {
        const bool had = raw_lookup(key);
        if (had != stored) return false;
        const std::uint32_t previous = generation;
        if (stored) ++generation;
        bool ok = true;
        for (std::uint32_t i = 0; i < kChunks; ++i)
            ok &= raw_store(kRawService, chunk_name(generation, i), std::string_view(value).substr(i * kChunk, kChunk));
        ok &= raw_store(kRawService, key, manifest());
        if (stored)
            for (std::uint32_t i = 0; i < kChunks; ++i) ok &= raw_clear(chunk_name(previous, i));
        stored = true;
        return ok;
    }
    bool read() {
        bool ok = raw_lookup(key) == stored;
        if (stored)
            for (std::uint32_t i = 0; i < kChunks; ++i) ok &= raw_lookup(chunk_name(generation, i));
        return ok;
    }
    bool remove() {
        bool ok = raw_lookup(key) == stored;
        ok &= raw_clear(key) == stored;
        if (stored)
            for (std::uint32_t i = 0; i < kChunks; ++i) ok &= raw_clear(chunk_name(generation, i));
        stored = false;
        generation = 0;
        return ok;
    }
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One command: a store of its own, as the page's commands make.
bool engine_write(std::string_view key, const std::string& value) {
    secure_storage::KeyringStore store(kService);
    return secure_storage::write(store, key, bytes_of(value)).has_value();
}
bool engine_read(std::string_view key, bool present) {
    secure_storage::KeyringStore store(kService);
    auto r = secure_storage::read(store, key);
    return r && r->has_value() == present;
}
bool engine_remove(std::string_view key) {
    secure_storage::KeyringStore store(kService);
    return secure_storage::remove(store, key).has_value();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double time_ms(const std::function<bool()>& f) {
    const auto start = Clock::now();
    if (!f()) {
        std::puts("a round failed");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Case {
    const char* name;
    std::function<bool()> engine;
    std::function<bool()> raw;
};

double measure(const Case& c, int rounds, std::size_t others) {
    c.engine();  // warm-up, and the state every round starts from
    c.raw();
    std::vector<double> engine_ms, raw_ms, pairs;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            engine_ms.push_back(time_ms(c.engine));
            raw_ms.push_back(time_ms(c.raw));
        } else {
            raw_ms.push_back(time_ms(c.raw));
            engine_ms.push_back(time_ms(c.engine));
        }
        pairs.push_back(engine_ms.back() / raw_ms.back());
    }
    const double e = median(engine_ms), b = median(raw_ms), pairwise = median(pairs);
    std::printf("  %5zu other items  %-34s engine %8.2f ms  raw %8.2f ms  ratio %.3f (pairwise %.3f)\n", others,
                c.name, e, b, e / b, pairwise);
    std::fflush(stdout);
    return pairwise;
}

bool add_other_items(std::size_t from, std::size_t to) {
    const std::string filler(100, 'o');
    for (std::size_t i = from; i < to; ++i)
        if (!raw_store(kOtherService, "other." + std::to_string(i), filler)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
    std::string values[2] = {std::string(kValueBytes, 'a'), std::string(kValueBytes, 'b')};
    int turn = 0;
    const auto next_value = [&]() -> const std::string& { return values[turn++ % 2]; };

    RawLayout over{"bench", values[0]};
    RawLayout fresh{"fresh", values[0]};
    RawLayout never{"never-written", values[0]};
    const Case cases[] = {
        {"write 16 KiB over a value + read",
         [&] { return engine_write("bench", next_value()) && engine_read("bench", true); },
         [&] { return over.write() && over.read(); }},
        {"first write 16 KiB + read + remove",
         [&] { return engine_write("fresh", next_value()) && engine_read("fresh", true) && engine_remove("fresh"); },
         [&] { return fresh.write() && fresh.read() && fresh.remove(); }},
        {"read of a key never written", [&] { return engine_read("never-written", false); },
         [&] { return never.read(); }},
    };

    std::printf("secure storage against raw libsecret with the same item calls, %d rounds, A B / B A\n", rounds);
    double worst_write_read = 0;
    std::size_t others = 0;
    for (std::size_t level : {std::size_t{0}, std::size_t{300}, std::size_t{3000}}) {
        const auto start = Clock::now();
        if (!add_other_items(others, level)) {
            std::puts("could not fill the keyring");
            return 1;
        }
        others = level;
        if (level > 0)
            std::printf("  (%zu other items stored in %.0f s)\n", level,
                        std::chrono::duration<double>(Clock::now() - start).count());
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const double ratio = measure(cases[i], rounds, others);
            if (i < 2) worst_write_read = std::max(worst_write_read, ratio);
        }
    }
    std::printf("secure storage write + read ratio engine/raw (pairwise), worst: %.3f (target <= 1.05)\n",
                worst_write_read);
    return 0;
}
