// The keychain layer against a real keyring daemon. Run under
// tests/keyring/with-keyring.sh; the fixtures' names say which keyring state
// (Unlocked, Locked, NoCollection) the test expects.
#include "platform/keychain/keychain.hpp"

#include <gtest/gtest.h>

namespace keychain {
namespace {

// A refused name is recorded as a test failure without stopping the test, because gtest's ASSERT
// macros cannot be used in a function that returns a value. The caller then goes on with an empty
// Entry.
Entry entry(std::string_view service, std::string_view account) {
    auto e = make_entry(service, account);
    EXPECT_TRUE(e) << e.error().text;
    return e ? *e : Entry{};
}

TEST(UnlockedKeychain, EntriesNeedNonEmptyUtf8Names) {
    struct Case {
        std::string service, account, text;
    };
    // The byte 0xff can occur nowhere in UTF-8, and 0xc3 opens a two-byte sequence that the end of
    // the string cuts short. A bad account is reported under the attribute name "user".
    const Case cases[] = {
        {"", "a", "Attribute service is invalid: cannot be empty"},
        {"s", "", "Attribute user is invalid: cannot be empty"},
        {"s\xff", "a", "Attribute service is invalid: must be valid UTF-8"},
        {"s", "a\xc3", "Attribute user is invalid: must be valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto e = make_entry(c.service, c.account);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text, c.text);
    }
    EXPECT_TRUE(make_entry("s", "ключ#0.1"));
}

TEST(UnlockedKeychain, NoEntryIsItsOwnKind) {
    const Entry e = entry("qv.test.layer", "missing");
    auto got = get_secret(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::no_entry);
    // Deleting what is not there is an error of its own kind, not a silent success.
    auto deleted = delete_credential(e);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, ErrorKind::no_entry);
}

TEST(UnlockedKeychain, OneBatchChecksTheCollectionOnceAndStillTellsMissing) {
    Batch batch;
    const Entry e = entry("qv.test.layer", "missing-in-batch");
    EXPECT_EQ(get_secret(e, batch).error().kind, ErrorKind::no_entry);
    // Only a passed collection check sets this flag, so the miss above must have run one.
    EXPECT_TRUE(batch.collection_unlocked);
    EXPECT_EQ(delete_credential(e, batch).error().kind, ErrorKind::no_entry);
    // Storing never sets the flag; it only leaves it alone or, on an access failure, clears it.
    ASSERT_TRUE(set_secret(e, Bytes{'v'}, batch));
    EXPECT_EQ(*get_secret(e, batch), Bytes{'v'});
    ASSERT_TRUE(delete_credential(e, batch));
    EXPECT_EQ(get_secret(e, batch).error().kind, ErrorKind::no_entry);
}

TEST(UnlockedKeychain, SetReplacesAndDeleteDeletes) {
    const Entry e = entry("qv.test.layer", "item");
    // Each value overwrites the one before. The zero bytes show that the length is carried rather
    // than found by a terminator, the step from 2048 bytes to none shows that no old tail
    // survives, and the empty value must come back as a found item, not as a miss.
    for (const Bytes& value : {Bytes{0x00, 0xff, 0x00}, Bytes(2048, 'x'), Bytes{}, Bytes{'y'}}) {
        ASSERT_TRUE(set_secret(e, value));
        auto got = get_secret(e);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, value);
    }
    ASSERT_TRUE(delete_credential(e));
    EXPECT_EQ(get_secret(e).error().kind, ErrorKind::no_entry);
}

// With the collection locked or missing, "nothing found" is a failure.
void expect_unreachable(const Error& error) {
    EXPECT_EQ(error.kind, ErrorKind::access);
    EXPECT_TRUE(error.text.starts_with(kAccessPrefix)) << error.text;
}

TEST(LockedKeychain, NothingIsReportedMissing) {
    const Entry present = entry("qv.keyring.locked", "present");
    const Entry missing = entry("qv.keyring.locked", "missing");
    expect_unreachable(get_secret(present).error());
    expect_unreachable(get_secret(missing).error());
    expect_unreachable(delete_credential(present).error());
    expect_unreachable(delete_credential(missing).error());
    // A store runs no collection check of its own, so this kind must come from classifying the
    // error that libsecret returned.
    expect_unreachable(set_secret(missing, Bytes{'v'}).error());
    EXPECT_EQ(get_secret(present).error().text, "Couldn't access platform secure storage: the default collection is locked");
    // A batch never takes a failed check for a good one: every miss of it fails alike.
    Batch batch;
    // The second round matters: had the first left the flag set, these misses would come back as
    // no_entry.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(get_secret(missing, batch).error().text,
                  "Couldn't access platform secure storage: the default collection is locked");
        EXPECT_EQ(delete_credential(missing, batch).error().text,
                  "Couldn't access platform secure storage: the default collection is locked");
    }
    EXPECT_FALSE(batch.collection_unlocked);
}

TEST(NoCollectionKeychain, NothingIsReportedMissing) {
    const Entry e = entry("qv.keyring.none", "any");
    expect_unreachable(get_secret(e).error());
    expect_unreachable(delete_credential(e).error());
    // With no item to miss, the store has to fail by itself when there is no collection to write
    // to.
    expect_unreachable(set_secret(e, Bytes{'v'}).error());
    Batch batch;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(get_secret(e, batch).error().text,
                  "Couldn't access platform secure storage: there is no default collection");
        EXPECT_EQ(delete_credential(e, batch).error().text,
                  "Couldn't access platform secure storage: there is no default collection");
    }
    // The failed check returns before the flag is set, and every access error clears it again.
    EXPECT_FALSE(batch.collection_unlocked);
}

}  // namespace
}  // namespace keychain
