// Secure storage against raw keychain calls, on a real keyring daemon.
//
// Two kinds of engine round: a write of a 16 KiB value over an existing one
// plus a read of it; and a first write of it, a read and a remove (its lookup
// of the missing manifest pays for the check of the default collection). Each
// baseline is the same number of raw libsecret stores, lookups (hits and
// misses) and clears, counted from the engine's own calls, with no layout,
// digest or locking around them. Engine and baseline are measured in the same
// run, interleaved, and the ratio of their medians is printed.
//
// Usage: with-keyring.sh secure_storage_bench [ROUNDS]
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "packages/desktop/src/secure_storage/engine.hpp"
#include "packages/desktop/src/secure_storage/keyring_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using secure_storage::Bytes;

constexpr const char* kService = "qv.bench.secure-storage";
constexpr std::string_view kKey = "bench";

// Counts the engine's store calls by kind, passing them on.
struct Counting final : secure_storage::SecretStore {
    secure_storage::SecretStore& inner;
    int gets = 0, misses = 0, sets = 0, deletes = 0;
    explicit Counting(secure_storage::SecretStore& s) : inner(s) {}
    base::Result<std::optional<Bytes>> get(std::string_view a) override {
        ++gets;
        auto r = inner.get(a);
        if (r && !*r) ++misses;
        return r;
    }
    base::Result<void> set(std::string_view a, std::span<const std::uint8_t> b) override { ++sets; return inner.set(a, b); }
    base::Result<void> delete_(std::string_view a) override { ++deletes; return inner.delete_(a); }
};

const SecretSchema& raw_schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "com.vantorell.quorvane.desktop.Bench";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return value;
}

GHashTable* raw_attributes(const std::string& account) {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(kService));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return t;
}

bool raw_store(const std::string& account, const std::string& bytes) {
    GHashTable* attrs = raw_attributes(account);
    SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    const bool ok = secret_password_storev_binary_sync(&raw_schema(), attrs, SECRET_COLLECTION_DEFAULT, "bench",
                                                       v, nullptr, &error);
    if (error) g_error_free(error);
    secret_value_unref(v);
    g_hash_table_unref(attrs);
    return ok;
}

bool raw_lookup(const std::string& account) {
    GHashTable* attrs = raw_attributes(account);
    GError* error = nullptr;
    SecretValue* v = secret_password_lookupv_binary_sync(&raw_schema(), attrs, nullptr, &error);
    if (error) g_error_free(error);
    const bool ok = v != nullptr;
    if (v) secret_value_unref(v);
    g_hash_table_unref(attrs);
    return ok;
}

bool raw_clear(const std::string& account) {
    GHashTable* attrs = raw_attributes(account);
    GError* error = nullptr;
    const bool ok = secret_password_clearv_sync(&raw_schema(), attrs, nullptr, &error);
    if (error) g_error_free(error);
    g_hash_table_unref(attrs);
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Counts {
    int gets, misses, sets, deletes;
};

// The baseline mirrors the engine's pattern: stores to fresh item names,
// clears of the previous round's, lookups of existing and of missing items.
bool baseline_round(const Counts& c, int round) {
    static const std::string chunk(2048, 'c');
    bool ok = true;
    const std::string mine = "raw" + std::to_string(round % 2) + ".";
    const std::string theirs = "raw" + std::to_string((round + 1) % 2) + ".";
    // A round that deletes as many items as it stores (a remove) leaves the
    // keyring as it found it; the daemon's cost grows with its item count, so
    // the baseline does the same.
    const bool leaves_nothing = c.deletes >= c.sets;
    for (int i = 0; i < c.sets; ++i) ok &= raw_store(mine + std::to_string(i), chunk);
    if (!leaves_nothing)
        for (int i = 0; i < c.deletes; ++i) raw_clear(theirs + std::to_string(i));
    for (int i = 0; i < c.gets - c.misses; ++i) ok &= raw_lookup(mine + std::to_string(i % std::max(c.sets, 1)));
    for (int i = 0; i < c.misses; ++i) ok &= !raw_lookup("missing." + std::to_string(i));
    if (leaves_nothing)
        for (int i = 0; i < c.deletes; ++i) ok &= raw_clear(mine + std::to_string(i % std::max(c.sets, 1)));
    return ok;
}

template <class Round>
double measure(const char* name, int rounds, Round engine_round) {
    secure_storage::KeyringStore store(kService);
    Counting counting(store);
    if (!engine_round(store, 0) || !engine_round(counting, 1)) {
        std::printf("%s: the engine round failed\n", name);
        std::exit(1);
    }
    const Counts c{counting.gets, counting.misses, counting.sets, counting.deletes};
    baseline_round(c, 1);
    if (!baseline_round(c, 0)) {
        std::printf("%s: the baseline round failed\n", name);
        std::exit(1);
    }
    std::vector<double> engine_ms, raw_ms;
    const auto time = [](auto&& f) {
        const auto start = Clock::now();
        const bool ok = f();
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        if (!ok) std::exit((std::puts("a round failed"), 1));
        return took.count();
    };
    for (int r = 0; r < rounds; ++r) {
        const auto engine = [&] { return engine_round(store, r); };
        const auto raw = [&] { return baseline_round(c, r + 1); };
        if (r % 2 == 0) {
            engine_ms.push_back(time(engine));
            raw_ms.push_back(time(raw));
        } else {
            raw_ms.push_back(time(raw));
            engine_ms.push_back(time(engine));
        }
    }
    for (int i = 0; i < c.sets; ++i) {
        raw_clear("raw0." + std::to_string(i));
        raw_clear("raw1." + std::to_string(i));
    }
    const double e = median(engine_ms), b = median(raw_ms);
    std::printf("%s (%d get of which %d missing, %d set, %d delete), %d rounds:\n", name, c.gets, c.misses, c.sets,
                c.deletes, rounds);
    std::printf("  engine median %.2f ms, raw libsecret median %.2f ms, ratio %.3f (target <= 1.3)\n", e, b, e / b);
    return e / b;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string values[2] = {std::string(16384, 'a'), std::string(16384, 'b')};
    const auto value = [&](int i) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values[i % 2].data()), 16384);
    };
    measure("write 16 KiB over a value + read", rounds, [&](secure_storage::SecretStore& s, int r) {
        return secure_storage::write(s, kKey, value(r)).has_value() && secure_storage::read(s, kKey).has_value();
    });
    measure("first write 16 KiB + read + remove", rounds, [&](secure_storage::SecretStore& s, int r) {
        return secure_storage::write(s, kKey, value(r)).has_value() && secure_storage::read(s, kKey).has_value() &&
               secure_storage::remove(s, kKey).has_value();
    });
    secure_storage::KeyringStore store(kService);
    (void)secure_storage::remove(store, kKey);
    return 0;
}
