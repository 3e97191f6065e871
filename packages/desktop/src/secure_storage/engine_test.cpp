/*
 * Checks the storage engine against MemoryStore, an in-memory store that records calls and can be
 * told to fail or delay them. Most tests plant items with put_value or put, run one operation, and
 * then compare the answer, the remaining items and sometimes the exact order of calls. Stored
 * names and manifests are also spelled out literally, so a change of layout fails even if reading
 * and writing still agree with each other. The later tests fail each call of an operation in turn,
 * watch the lock during store calls, and run readers and writers together.
 */
#include "packages/desktop/src/secure_storage/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "packages/desktop/src/secure_storage/memory_store.hpp"

namespace secure_storage {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Written out again and not shared with the engine, so that a changed text there fails these
// tests.
constexpr std::string_view kKeyError = "secure storage keys are 1 to 200 bytes without '#'";
constexpr std::string_view kInjected = MemoryStore::kInjectedFailure;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ASCII text of n bytes whose content depends on `seed`.
std::string text_of(std::size_t n, char seed = 'a') {
    // The alphabet repeats every 26 letters, which does not divide 2048: with the default seed
    // chunk 0 starts with 'a' and chunk 1 with 'u'. Chunks joined in the wrong order therefore
    // change the text.
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed - 'a' + i) % 26);
    return s;
}

// Plants a complete entry without going through write, so a test can choose the generation, such
// as 4294967295 just before the wrap. The puts are not among the recorded calls.
void put_value(MemoryStore& store, std::string_view key, std::uint32_t generation, std::string_view value) {
    const std::uint32_t count = static_cast<std::uint32_t>((value.size() + kChunkBytes - 1) / kChunkBytes);
    for (std::uint32_t i = 0; i < count; ++i)
        store.put(chunk_account(key, generation, i), bytes(value.substr(i * kChunkBytes, kChunkBytes)));
    store.put(std::string(key), bytes(manifest_text({generation, count, digest_of(span_of(value))})));
}

// For tests that expect a value: both an error and an absent key are recorded as failures, and the
// empty text is returned so the test can go on.
std::string read_ok(MemoryStore& store, std::string_view key) {
    auto r = read(store, key);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    if (!r || !*r) {
        ADD_FAILURE() << "no value under " << key;
        return {};
    }
    return **r;
}

// An error is recorded as a failure and looks like an absent manifest to the caller.
std::optional<Manifest> manifest_ok(MemoryStore& store, std::string_view key) {
    auto m = manifest_of(store, key);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text);
    return m ? *m : std::nullopt;
}

// The first two are the published SHA-256 results for the empty input and "abc". The four bytes
// check that small values keep their leading zero, as 0x0f becomes "0f".
TEST(Digest, KnownAnswersAndHex) {
    EXPECT_EQ(hex_of(digest_of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_of(digest_of(span_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const Bytes b{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_of(b), "000fa0ff");
}

TEST(Digest, FromHex) {
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(digest_from_hex(lower), digest_of(span_of("abc")));
    EXPECT_EQ(digest_from_hex(upper), digest_of(span_of("abc")));
    // One digit too few, one too many, then two texts of the right length with a character that is
    // no hex digit, and the empty text.
    for (const std::string& bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), " " + lower.substr(1), std::string()})
        EXPECT_FALSE(digest_from_hex(bad)) << bad;
}

// The layout is what users have stored: a change here makes their data unreadable.
TEST(Layout, KnownAnswer) {
    MemoryStore store;
    // A manifest with no chunks at generation 11 makes the next write use 12 without leaving any
    // old chunk to delete.
    store.put("profile", bytes("v2:11:0:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    const std::string value = text_of(5000);
    ASSERT_TRUE(write(store, "profile", span_of(value)));

    const MemoryStore::Items expected{
        {"profile", bytes("v2:12:3:de6e4191ff15d0483f8e393f013d7716ec326b9fa70749f8ece35d0f7dbed46a")},
        {"profile#12.0", bytes(std::string_view(value).substr(0, 2048))},
        {"profile#12.1", bytes(std::string_view(value).substr(2048, 2048))},
        {"profile#12.2", bytes(std::string_view(value).substr(4096))},
    };
    EXPECT_EQ(store.items(), expected);
    // The rest after two full chunks: 5000 - 4096 = 904.
    EXPECT_EQ(store.items().at("profile#12.2").size(), 904u);
    // The order is the point here: the old manifest is read first and the new one is set last,
    // after all its chunks.
    const std::vector<StoreCall> calls{
        {StoreOp::get, "profile"},      {StoreOp::set, "profile#12.0"}, {StoreOp::set, "profile#12.1"},
        {StoreOp::set, "profile#12.2"}, {StoreOp::set, "profile"},
    };
    EXPECT_EQ(store.calls(), calls);
    EXPECT_EQ(read_ok(store, "profile"), value);
}

TEST(Keys, LimitsApplyToEveryOperation) {
    const std::string longest(200, 'k');
    constexpr std::string_view kNul = "secure storage keys cannot contain the character U+0000";
    // The key of 199 letters and a '#' has an allowed length of 200, so only the separator can
    // refuse it. Keys with U+0000 need an explicit length, since a C string would end there.
    const std::pair<std::string, std::string_view> cases[] = {
        {std::string(), kKeyError},
        {std::string(201, 'k'), kKeyError},
        {"#key", kKeyError},
        {"ke#y", kKeyError},
        {"key#", kKeyError},
        {longest.substr(0, 199) + "#", kKeyError},
        // U+0000 passes the length and '#' rule and is refused with its own reason.
        {std::string(1, '\0'), kNul},
        {std::string("key\0", 4), kNul},
        {std::string("a\0b", 3), kNul},
    };
    for (const auto& [bad, text] : cases) {
        MemoryStore store;
        // Comparing the count before and after shows that a refused key never reaches key_lock,
        // whose entries are not removed again.
        const std::size_t locks = lock_count();
        auto r = read(store, bad);
        auto w = write(store, bad, span_of("v"));
        auto d = remove(store, bad);
        ASSERT_FALSE(r);
        ASSERT_FALSE(w);
        ASSERT_FALSE(d);
        EXPECT_EQ(r.error().text, text);
        EXPECT_EQ(w.error().text, text);
        EXPECT_EQ(d.error().text, text);
        EXPECT_TRUE(store.calls().empty());
        EXPECT_EQ(lock_count(), locks) << bad;
    }
    MemoryStore store;
    // Exactly 200 bytes is still allowed, although the chunk names built from it are longer.
    ASSERT_TRUE(write(store, longest, span_of("v")));
    EXPECT_EQ(read_ok(store, longest), "v");
    EXPECT_TRUE(remove(store, longest));
}

TEST(Values, ChunkingAtTheLimits) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    // Sizes on both sides of a chunk boundary: 14337 is seven full chunks and one byte, and 16384
    // fills all eight.
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {2048, {2048}},
        {2049, {2048, 1}},
        {14337, {2048, 2048, 2048, 2048, 2048, 2048, 2048, 1}},
        {16384, {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048}},
    };
    for (const Case& c : cases) {
        MemoryStore store;
        const std::string value = text_of(c.size);
        ASSERT_TRUE(write(store, "k", span_of(value))) << c.size;
        const auto items = store.items();
        // The one extra item is the manifest, which exists even for an empty value without chunks.
        ASSERT_EQ(items.size(), c.chunks.size() + 1) << c.size;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(items.at(chunk_account("k", 0, static_cast<std::uint32_t>(i))).size(), c.chunks[i]);
        // The empty value is a value, not absence.
        EXPECT_EQ(read_ok(store, "k"), value) << c.size;
    }
    EXPECT_EQ(manifest_text({0, 0, digest_of({})}),
              "v2:0:0:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Values, TooLongTouchesNothing) {
    MemoryStore store;
    const std::size_t locks = lock_count();
    // One byte over the limit. The key is used nowhere else in these tests, so reaching key_lock
    // would raise the count.
    const std::string value = text_of(16385);
    auto w = write(store, "never-locked-key", span_of(value));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, "secure storage values are at most 16384 bytes, not 16385");
    EXPECT_TRUE(store.calls().empty());
    EXPECT_EQ(lock_count(), locks);
}

TEST(Operations, NeverWrittenKey) {
    MemoryStore store;
    auto r = read(store, "fresh");
    // Absence is a successful answer with no value in it, and removing an absent key succeeds as
    // well.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(remove(store, "fresh"));
    EXPECT_TRUE(store.items().empty());
}

TEST(Generations, AdvanceDeleteAndWrap) {
    MemoryStore store;
    // Two chunks at generation 0, followed by one chunk at generation 1; the second write has to
    // remove both old ones.
    ASSERT_TRUE(write(store, "g", span_of(text_of(3000))));
    EXPECT_EQ(manifest_ok(store, "g")->generation, 0u);
    ASSERT_TRUE(write(store, "g", span_of(text_of(10))));
    EXPECT_EQ(manifest_ok(store, "g")->generation, 1u);
    EXPECT_EQ(store.items().size(), 2u);  // manifest and g#1.0; nothing of generation 0 remains
    EXPECT_TRUE(store.items().contains("g#1.0"));

    // The highest generation is followed by 0, and the clean-up must still use the old number to
    // find the chunk.
    put_value(store, "w", 4294967295u, "old");
    ASSERT_TRUE(write(store, "w", span_of("new")));
    EXPECT_EQ(manifest_ok(store, "w")->generation, 0u);
    EXPECT_FALSE(store.items().contains("w#4294967295.0"));
    EXPECT_EQ(read_ok(store, "w"), "new");
}

// Only the manifest item is planted, so the readable cases stop at manifest_of; a read would miss
// the chunk.
TEST(Manifest, WhatIsReadable) {
    const std::string d = hex_of(digest_of(span_of("x")));
    std::string upper = d;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string content;
        bool readable;
    };
    // The accepted cases include the largest generation and the largest chunk count, 8; one more
    // of either is refused. Signs, empty fields, extra fields and stray white space are refused
    // too, because each field is matched exactly.
    const Case cases[] = {
        {"v2:7:1:" + d, true},
        {"v2:7:1:" + upper, true},
        {"v2:4294967295:8:" + d, true},
        {"V2:7:1:" + d, false},
        {"v2:7:1:" + d + ":", false},
        {"v2:7:1:" + d + ":x", false},
        {"v2:7:9:" + d, false},
        {"v2:4294967296:1:" + d, false},
        {"v2::1:" + d, false},
        {"v2:7::" + d, false},
        {"v2:+7:1:" + d, false},
        {"v2:-7:1:" + d, false},
        {"v2:7:1:" + d.substr(1), false},
        {"v2:7:1:" + d + "0", false},
        {"v2:7:1", false},
        {"v2", false},
        {"", false},
        {"v2:7:1:" + d + "\n", false},
        {"v2 :7:1:" + d, false},
    };
    for (const Case& c : cases) {
        MemoryStore store;
        store.put("m", bytes(c.content));
        auto m = manifest_of(store, "m");
        if (c.readable) {
            ASSERT_TRUE(m && *m) << c.content;
        } else {
            ASSERT_FALSE(m) << c.content;
            EXPECT_EQ(m.error().text, "secure storage entry m carries no readable manifest");
            // A read passes on the manifest's error unchanged, so the page sees the same text.
            auto r = read(store, "m");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, m.error().text);
        }
    }
    MemoryStore store;
    // The byte 0xff cannot occur in UTF-8, so this content is refused before it is split into
    // fields.
    store.put("m", Bytes{'v', '2', ':', 0xff});
    EXPECT_FALSE(manifest_of(store, "m"));
}

// With no readable manifest there is no known previous generation, so write has nothing to clean
// up and nothing to report. The stale chunk of generation 5 stays, and does not disturb the new
// value.
TEST(Manifest, WriteOverUnreadableStartsAtZeroQuietly) {
    MemoryStore store;
    store.put("u", bytes("v3:1:1:00"));
    store.put("u#5.0", bytes("stale"));
    CaptureStderr();
    ASSERT_TRUE(write(store, "u", span_of("fresh")));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(manifest_ok(store, "u")->generation, 0u);
    EXPECT_TRUE(store.items().contains("u#5.0"));
    EXPECT_EQ(read_ok(store, "u"), "fresh");
}

TEST(Read, DamagedEntries) {
    {
        MemoryStore store;
        put_value(store, "k", 3, text_of(5000));
        store.delete_("k#3.1");
        // The deletion above goes through the store's ordinary interface and is recorded, so it is
        // cleared before the read's calls are compared.
        store.clear_calls();
        auto r = read(store, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "secure storage entry k is missing chunk 1");
        // The read stops at the first gap: chunk 2 exists but is not asked for.
        const std::vector<StoreCall> calls{{StoreOp::get, "k"}, {StoreOp::get, "k#3.0"}, {StoreOp::get, "k#3.1"}};
        EXPECT_EQ(store.calls(), calls);
    }
    {
        MemoryStore store;
        put_value(store, "k", 3, text_of(5000));
        Bytes altered = store.items().at("k#3.2");
        // Turns a 'y' into an 'x'. The text stays valid and keeps its length, so only the digest
        // can notice.
        altered[10] ^= 1;
        store.put("k#3.2", altered);
        auto r = read(store, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "secure storage entry k does not match its manifest digest");
    }
    {
        MemoryStore store;
        const Bytes not_utf8{'a', 0xc3};  // a cut-off two-byte sequence
        store.put("k#0.0", not_utf8);
        // The digest is taken from the broken bytes themselves, so it matches and the UTF-8 check
        // alone refuses the value.
        store.put("k", bytes(manifest_text({0, 1, digest_of(not_utf8)})));
        auto r = read(store, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "secure storage entry k is not UTF-8");
    }
    {
        // Neither UTF-8 nor matching its digest: the digest is tested first.
        MemoryStore store;
        store.put("k#0.0", Bytes{'a', 0xc3});
        store.put("k", bytes(manifest_text({0, 1, digest_of(span_of("ab"))})));
        auto r = read(store, "k");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "secure storage entry k does not match its manifest digest");
    }
    {
        // Chunk sizes are not checked on reading, only the joined bytes' digest.
        MemoryStore store;
        store.put("k#0.0", bytes("ab"));
        store.put("k#0.1", bytes(text_of(3000)));
        store.put("k#0.2", bytes(""));
        // Three chunks of 2, 3000 and 0 bytes, a split that write would not make.
        store.put("k", bytes(manifest_text({0, 3, digest_of(span_of("ab" + text_of(3000)))})));
        EXPECT_EQ(read_ok(store, "k"), "ab" + text_of(3000));
    }
}

TEST(Read, StoreFailuresPassThrough) {
    MemoryStore store;
    put_value(store, "k", 1, text_of(5000));
    const auto before = store.items();
    // Reading 5000 bytes takes four calls, one for the manifest and three for the chunks, and a
    // failure in any of them has to come back with its own text.
    for (std::size_t k = 1; k <= 4; ++k) {
        store.fail_call(k);
        auto r = read(store, "k");
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error().text, kInjected);
    }
    store.fail_call(0);
    EXPECT_EQ(store.items(), before);
}

TEST(Write, FailedChunkRollsBack) {
    MemoryStore store;
    put_value(store, "k", 2, "old");
    const auto before = store.items();
    store.clear_calls();
    store.fail_call(4);  // get manifest, set chunk 0, set chunk 1, set chunk 2 <- fails
    // 7000 bytes need four chunks. The roll-back deletes all four, including chunk 3, which was
    // not yet set.
    auto w = write(store, "k", span_of(text_of(7000)));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, kInjected);
    const std::vector<StoreCall> calls{
        {StoreOp::get, "k"},         {StoreOp::set, "k#3.0"},     {StoreOp::set, "k#3.1"},
        {StoreOp::set, "k#3.2"},     {StoreOp::delete_, "k#3.0"}, {StoreOp::delete_, "k#3.1"},
        {StoreOp::delete_, "k#3.2"}, {StoreOp::delete_, "k#3.3"},
    };
    EXPECT_EQ(store.calls(), calls);
    // The old entry is at generation 2, so deleting generation 3 cannot touch it.
    EXPECT_EQ(store.items(), before);
    EXPECT_EQ(read_ok(store, "k"), "old");
}

TEST(Write, FailedManifestRollsBack) {
    MemoryStore store;
    put_value(store, "k", 2, "old");
    const auto before = store.items();
    // The account must be exactly "k", so both chunks are stored before the commit fails and must
    // be gone afterwards.
    store.fail_when([](const StoreCall& c) { return c.op == StoreOp::set && c.account == "k"; });
    auto w = write(store, "k", span_of(text_of(3000)));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, kInjected);
    EXPECT_EQ(store.items(), before);
}

TEST(Write, CleanUpFailureIsOneLineAndSuccess) {
    MemoryStore store;
    put_value(store, "k", 0, text_of(5000));
    // All three deletions of the old generation fail, yet one line is expected, because
    // delete_generation returns only its first error.
    store.fail_when([](const StoreCall& c) { return c.op == StoreOp::delete_ && c.account.starts_with("k#0."); });
    CaptureStderr();
    ASSERT_TRUE(write(store, "k", span_of("new")));
    EXPECT_EQ(GetCapturedStderr(),
              std::string("[secure-storage] k: the previous generation was left behind: ") + std::string(kInjected) + "\n");
    store.fail_when({});
    EXPECT_EQ(read_ok(store, "k"), "new");
    // Every old chunk was still tried.
    std::size_t tried = 0;
    for (const auto& c : store.calls()) tried += c.op == StoreOp::delete_;
    EXPECT_EQ(tried, 3u);
}

// A failure to read the previous manifest stops the write before anything is
// written: the stored generation might be 0 and would be overwritten in place.
TEST(Write, ManifestReadFailureTouchesNothing) {
    MemoryStore store;
    put_value(store, "k", 0, "old");
    const auto before = store.items();
    store.fail_call(1);
    auto w = write(store, "k", span_of("new"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, kInjected);
    // The single call is the failed read of the manifest itself; no set or deletion followed.
    EXPECT_EQ(store.calls().size(), 1u);
    EXPECT_EQ(store.items(), before);
}

TEST(Remove, DeletesEverythingOrReports) {
    {
        MemoryStore store;
        put_value(store, "k", 4, text_of(5000));
        store.put("other", bytes("x"));
        ASSERT_TRUE(remove(store, "k"));
        // What is left is the unrelated key, which must not be touched.
        EXPECT_EQ(store.items().size(), 1u);
    }
    {
        MemoryStore store;
        put_value(store, "k", 4, text_of(5000));
        store.fail_when([](const StoreCall& c) { return c.op == StoreOp::delete_ && c.account == "k"; });
        auto d = remove(store, "k");
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text, kInjected);
        // Looked at before read_ok, whose own calls would otherwise be the last ones.
        EXPECT_EQ(store.calls().back(), (StoreCall{StoreOp::delete_, "k"}));  // nothing else touched
        // Since the manifest could not be deleted, the chunks were left alone and the value is
        // still whole.
        EXPECT_EQ(read_ok(store, "k"), text_of(5000));
    }
    {
        MemoryStore store;
        put_value(store, "k", 4, text_of(5000));
        // One chunk in the middle cannot be deleted. Those before and after it must go all the
        // same, and the removal counts as done because the manifest is gone.
        store.fail_when([](const StoreCall& c) { return c.account == "k#4.1"; });
        CaptureStderr();
        ASSERT_TRUE(remove(store, "k"));
        EXPECT_EQ(GetCapturedStderr(), std::string("[secure-storage] k: chunks were left behind: ") + std::string(kInjected) + "\n");
        store.fail_when({});
        EXPECT_EQ(store.items().size(), 1u);  // only k#4.1 remains
        EXPECT_TRUE(store.items().contains("k#4.1"));
        auto r = read(store, "k");
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
    {
        // Unreadable or unreachable manifest: the manifest item still goes, chunks stay.
        MemoryStore store;
        put_value(store, "k", 4, "v");
        // The first call of a removal is the read of the manifest. Without it the chunk count is
        // unknown, so only the manifest item is deleted.
        store.fail_call(1);
        ASSERT_TRUE(remove(store, "k"));
        EXPECT_EQ(store.items().size(), 1u);
        EXPECT_TRUE(store.items().contains("k#4.0"));
    }
}

TEST(ReservedKeys, RequireWebviewKey) {
    // Only the start of the key counts here: the bare prefix is refused, and "native.#" gets the
    // reserved text although the engine would refuse it for its '#'.
    for (const char* key : {"native.", "native.x", "NATIVE.token", "Native.a", "nAtIvE.", "native.#"}) {
        auto r = require_webview_key(key);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().text, "secure storage keys under native. are reserved for native code");
    }
    // The empty key and "#" pass this check because it leaves the general key rules to the
    // operations. "native" is one byte shorter than the prefix, and "natives.x" differs at its
    // seventh byte.
    for (const char* key : {"native", "natives.x", "", "nativ.", "x.native.", "#", "refresh-token"})
        EXPECT_TRUE(require_webview_key(key)) << key;
}

// Fails each store call of an operation in turn (call 1, then call 2, ...): the
// key must afterwards read as before or as after, never as damaged.
struct Scenario {
    const char* name;
    // Empty when the key does not exist, which differs from an empty text.
    std::optional<std::string> before;  // stored value before the operation
    std::optional<std::string> after;   // value when the operation succeeds
};

// Counts the calls of an undisturbed run, then repeats the operation from the same start once per
// call with that one failing. Writing 4097 bytes over 9000 takes ten calls: one get, three chunks,
// the manifest and five deletions. If one of the first five fails the old value must remain; from
// the sixth on the new one is committed and the write succeeds.
TEST(FaultInjection, EverySingleFailingCall) {
    const std::string big = text_of(9000, 'c');
    const std::string other = text_of(4097, 'q');
    const Scenario scenarios[] = {
        {"write over a value", big, other},
        {"write over generation 0 of the same size", other, text_of(4097, 'z')},
        {"first write", std::nullopt, big},
        {"write of the empty value", big, std::string()},
        {"remove", big, std::nullopt},
        {"read", big, big},
    };
    for (const Scenario& s : scenarios) {
        const bool is_read = std::string_view(s.name) == "read";
        // A first write also starts from one empty side, so a removal is recognised by having a
        // value before and none after.
        const bool is_remove = !s.after && s.before;
        // Count the calls of a clean run first.
        std::size_t calls = 0;
        // Filled by the engine itself, so the stored value is at generation 0. That is where a
        // write that reused the number would damage it in place.
        MemoryStore seed;
        if (s.before) {
            ASSERT_TRUE(write(seed, "key", span_of(*s.before)));
        }
        {
            MemoryStore clean;
            for (auto& [a, b] : seed.items()) clean.put(a, b);
            const bool ok = is_read ? read(clean, "key").has_value()
                            : is_remove ? remove(clean, "key").has_value()
                                        : write(clean, "key", span_of(*s.after)).has_value();
            ASSERT_TRUE(ok);
            calls = clean.calls().size();
        }
        ASSERT_GT(calls, 0u);
        for (std::size_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE(std::string(s.name) + ", failing call " + std::to_string(k));
            MemoryStore store;
            // A fresh copy for each failing call, so no run inherits leftovers from the one
            // before.
            for (auto& [a, b] : seed.items()) store.put(a, b);
            store.fail_call(k);
            // Failed clean-up writes a line to stderr; it is expected in some of these runs and
            // kept out of the test output.
            CaptureStderr();
            bool ok;
            if (is_read) {
                auto r = read(store, "key");
                ok = r.has_value();
                if (!ok) {
                    EXPECT_EQ(r.error().text, kInjected);
                }
            } else if (is_remove) {
                auto d = remove(store, "key");
                ok = d.has_value();
                if (!ok) {
                    EXPECT_EQ(d.error().text, kInjected);
                }
            } else {
                auto w = write(store, "key", span_of(*s.after));
                ok = w.has_value();
                if (!ok) {
                    EXPECT_EQ(w.error().text, kInjected);
                }
            }
            (void)GetCapturedStderr();
            // Failures are switched off before checking, so the final read shows what is stored
            // and not another injected error.
            store.fail_call(0);
            auto now = read(store, "key");
            ASSERT_TRUE(now) << now.error().text;
            // The operation's own answer decides which value must be there: success means the new
            // one, failure the old one.
            EXPECT_EQ(*now, ok ? s.after : s.before);
            if (is_read) {
                EXPECT_EQ(store.items(), seed.items());
            }
        }
    }
}

// Tells, on every call, whether the key's lock is free at that moment.
class LockWatchingStore final : public SecretStore {
public:
    explicit LockWatchingStore(MemoryStore& inner) : inner_(inner) {}
    base::Result<std::optional<Bytes>> get(std::string_view account) override {
        watch(account);
        return inner_.get(account);
    }
    base::Result<void> set(std::string_view account, std::span<const std::uint8_t> bytes) override {
        watch(account);
        return inner_.set(account, bytes);
    }
    base::Result<void> delete_(std::string_view account) override {
        watch(account);
        return inner_.delete_(account);
    }
    // Reset by the test before each operation; anything above 0 means a store call was made while
    // the key's lock was free.
    int calls_without_lock = 0;

private:
    void watch(std::string_view account) {
        // Cuts a chunk name back to its key, so "locked#2.0" leads to the lock of "locked". A
        // manifest's name has no separator and is used whole.
        const auto lock = key_lock(account.substr(0, account.find(kChunkSeparator)));
        // Asked from another thread: the calling thread is the one that should hold it.
        const bool free = std::async(std::launch::async, [&] {
                              if (!lock->try_lock()) return false;
                              lock->unlock();
                              return true;
                          }).get();
        calls_without_lock += free;
    }
    MemoryStore& inner_;
};

TEST(Concurrency, EveryOperationCallsTheStoreUnderTheKeysLock) {
    MemoryStore memory;
    put_value(memory, "locked", 2, text_of(5000));
    LockWatchingStore store(memory);
    // They run in this order on the same entry: the write replaces generation 2 with generation 3,
    // and the removal then has to empty the store.
    const std::pair<const char*, std::function<bool()>> operations[] = {
        {"read", [&] { return read(store, "locked").has_value(); }},
        {"write", [&] { return write(store, "locked", span_of(text_of(3000))).has_value(); }},
        {"remove", [&] { return remove(store, "locked").has_value(); }},
    };
    for (const auto& [name, operation] : operations) {
        store.calls_without_lock = 0;
        EXPECT_TRUE(operation()) << name;
        EXPECT_EQ(store.calls_without_lock, 0) << name;
    }
    EXPECT_TRUE(memory.items().empty());
}

TEST(Concurrency, TwoWritersTogetherAdvanceTwice) {
    MemoryStore store;
    put_value(store, "k", 41, "start");
    // Slow calls make the two writes overlap. Without the lock both could read generation 41 and
    // both write 42, mixing their chunks; in turn they reach 42 and then 43.
    store.delay_calls(std::chrono::microseconds(200));
    std::thread a([&] { EXPECT_TRUE(write(store, "k", span_of("from a"))); });
    std::thread b([&] { EXPECT_TRUE(write(store, "k", span_of("from b"))); });
    a.join();
    b.join();
    store.delay_calls({});
    EXPECT_EQ(manifest_ok(store, "k")->generation, 43u);
    const std::string v = read_ok(store, "k");
    // Either thread may come last, so both values are right.
    EXPECT_TRUE(v == "from a" || v == "from b") << v;
    EXPECT_EQ(store.items().size(), 2u);  // manifest and one chunk of generation 43
}

// Four writers go through the same three keys while four readers keep reading. Each value read
// must be one that some writer stored as a whole.
TEST(Concurrency, ReadersNeverSeeAMixture) {
    MemoryStore store;
    store.delay_calls(std::chrono::microseconds(20));
    const std::vector<std::string> keys{"one", "two", "three"};
    constexpr int kWriters = 4;
    constexpr int kRounds = 12;
    // Every value that may ever be stored: writer w, round i, key k.
    const auto value_of = [](int w, int i, std::size_t k) {
        // Lengths run from 1000 to 15999 bytes, so the values take between one and eight chunks
        // and a generation often differs in size from the one it replaces.
        return text_of(1000 + static_cast<std::size_t>((w * 3331 + i * 1777 + static_cast<int>(k) * 911) % 15000),
                       static_cast<char>('a' + (w * 7 + i + static_cast<int>(k)) % 26));
    };
    // Complete before any thread starts and only looked up afterwards, so the readers share it
    // without a lock.
    std::set<std::string> possible;
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kRounds; ++i)
            for (std::size_t k = 0; k < keys.size(); ++k) possible.insert(value_of(w, i, k));

    std::atomic<bool> done{false};
    // Counts failed writes as well as bad reads. It is atomic because all the threads add to it.
    std::atomic<int> mismatches{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i)
                for (std::size_t k = 0; k < keys.size(); ++k)
                    if (!write(store, keys[k], span_of(value_of(w, i, k)))) ++mismatches;
        });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            // Reads until the writers have finished. With four readers on three keys, the first
            // and the last share "one".
            while (!done) {
                auto v = read(store, keys[static_cast<std::size_t>(r) % keys.size()]);
                ++reads;
                // An absent value is fine, since a reader may come before the first write; an
                // error is not.
                if (!v || (*v && !possible.contains(**v))) ++mismatches;
            }
        });
    for (auto& t : threads) t.join();
    // Set only after the writers are joined, so reading goes on for as long as there is writing.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(reads, 0);
    store.delay_calls({});
    for (const auto& key : keys) {
        EXPECT_TRUE(possible.contains(read_ok(store, key)));
        // Each key is written 4 * 12 = 48 times, starting at generation 0, so the last is 47. A
        // lower number would mean that two writes had used the same generation.
        EXPECT_EQ(manifest_ok(store, key)->generation, static_cast<std::uint32_t>(kWriters * kRounds - 1));
    }
}

}  // namespace
}  // namespace secure_storage
