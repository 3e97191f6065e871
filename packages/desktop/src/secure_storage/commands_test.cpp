// The storage commands as the page calls them, on the headless backend and a
// real keyring daemon (run under tests/keyring/with-keyring.sh).
#include "packages/desktop/src/secure_storage/commands.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "packages/desktop/src/secure_storage/engine.hpp"
#include "packages/desktop/src/testing/context.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::Json;
using framework::headless::Answer;
using framework::headless::TestApp;
using namespace std::chrono_literals;

// Compared whole with the answer, so the page must receive the engine's text word for word.
constexpr std::string_view kReserved = "secure storage keys under native. are reserved for native code";

// Picks the work by command name and hands it to respond_async together with the invocation. The
// invocation is moved there, so its command has to be compared before that. Returning false tells
// the builder that the command was not taken here.
framework::Builder with_storage_commands() {
    auto b = framework::Builder::default_builder();
    b.invoke_handler([](const framework::AppHandle& app, framework::Invocation& inv) {
        framework::CommandWork work;
        if (inv.command == "secure_storage_read") work = secure_storage::read_invocation;
        else if (inv.command == "secure_storage_write") work = secure_storage::write_invocation;
        else if (inv.command == "secure_storage_delete") work = secure_storage::delete_invocation;
        else return false;
        (void)framework::respond_async(app, std::move(inv), std::move(work));
        return true;
    });
    return b;
}

// Every test gets an app of its own, but the keyring daemon lives outside the fixture. The tests
// therefore use different keys, and WriteReadDelete removes what it stored.
class StorageCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app.start()); }

    // Blocks the test thread until the answer is there, so the calls of one test run strictly one
    // after another.
    Answer call(std::string command, Json args) {
        auto f = app.invoke(std::move(command), std::move(args));
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        return f.get();
    }
    void expect_rejected(const Answer& a, std::string_view text) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, Json(std::string(text)));
    }
    void expect_null(const Answer& a) {
        EXPECT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value, Json(nullptr));
    }

    TestApp app{with_storage_commands(), desktop::testing::test_context()};
};

TEST_F(StorageCommands, NeverWrittenKeyAnswersNull) {
    expect_null(call("secure_storage_read", {{"key", "never"}}));
    expect_null(call("secure_storage_delete", {{"key", "never"}}));
}

// The accented letter takes two bytes in UTF-8, so the round trip also covers text outside ASCII.
TEST_F(StorageCommands, WriteReadDelete) {
    expect_null(call("secure_storage_write", {{"key", "token"}, {"value", "s3cr\u00e9t"}}));
    auto read = call("secure_storage_read", {{"key", "token"}});
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.value, Json("s3cr\u00e9t"));
    // The empty text is a value, not null.
    expect_null(call("secure_storage_write", {{"key", "token"}, {"value", ""}}));
    read = call("secure_storage_read", {{"key", "token"}});
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.value, Json(""));
    expect_null(call("secure_storage_delete", {{"key", "token"}}));
    expect_null(call("secure_storage_read", {{"key", "token"}}));
}

TEST_F(StorageCommands, ReservedKeysAreRefusedByAllThree) {
    // One byte over the engine's limit of 16384: getting the reserved text for it shows that the
    // key is refused before the value is measured.
    const std::string huge(16385, 'x');
    for (const char* key : {"native.x", "NATIVE.token", "Native."}) {
        expect_rejected(call("secure_storage_read", {{"key", key}}), kReserved);
        expect_rejected(call("secure_storage_write", {{"key", key}, {"value", huge}}), kReserved);
        expect_rejected(call("secure_storage_delete", {{"key", key}}), kReserved);
    }
}

// The limit counts bytes, not characters: 8193 characters of two bytes each make 16386 bytes.
TEST_F(StorageCommands, EngineLimitsReachThePage) {
    expect_rejected(call("secure_storage_read", {{"key", ""}}), "secure storage keys are 1 to 200 bytes without '#'");
    std::string two_byte_chars;
    for (int i = 0; i < 8193; ++i) two_byte_chars += "\u00e9";
    expect_rejected(call("secure_storage_write", {{"key", "big"}, {"value", two_byte_chars}}),
                    "secure storage values are at most 16384 bytes, not 16386");
}

TEST_F(StorageCommands, ArgumentsAreCheckedInOrder) {
    auto a = call("secure_storage_write", {{"key", "n"}, {"value", 5}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("value"), std::string::npos) << a.value.dump();
    expect_null(call("secure_storage_read", {{"key", "n"}}));  // nothing was stored
    // Both arguments are wrong here, a missing key and a number as value. The error names the key
    // because it is taken first.
    auto b = call("secure_storage_write", {{"value", 5}});
    EXPECT_FALSE(b.ok);
    EXPECT_NE(b.value.get<std::string>().find("key"), std::string::npos) << b.value.dump();
}

TEST_F(StorageCommands, KeychainWorkRunsOnTheBlockingPool) {
    // A runtime with one worker: keychain work on it would leave it no worker.
    runtime::Runtime own(1, 1);
    framework::AppState& state = *app.app().state();
    // The commands find their runtime through the app state, so this sends the read to the small
    // one. The pointer must be put back before the test ends, because own is destroyed then.
    runtime::Runtime* const shared = std::exchange(state.runtime, &own);

    // The engine's work stops at the key's lock, which another thread holds.
    const auto lock = secure_storage::key_lock("pool.probe");
    std::promise<void> held;
    std::promise<void> release;
    // Signals only once it has the lock, so the read cannot slip in first. Its wait is bounded,
    // which keeps a broken test from hanging on the join.
    std::thread holder([&lock, &held, gate = release.get_future()] {
        std::lock_guard guard(*lock);
        held.set_value();
        gate.wait_for(30s);
    });
    held.get_future().wait();
    auto answer = app.invoke("secure_storage_read", {{"key", "pool.probe"}});
    // The map, this test and the waiting work each hold a reference.
    for (int i = 0; i < 30'000 && lock.use_count() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(lock.use_count(), 3);
    // Shared with the posted lambda, so the promise outlives whichever side finishes first.
    auto probe = std::make_shared<std::promise<void>>();
    asio::post(own.executor(), [probe] { probe->set_value(); });
    EXPECT_EQ(probe->get_future().wait_for(10s), std::future_status::ready) << "the only worker is taken";

    // With the lock free the read goes on, finds no manifest and answers null.
    release.set_value();
    holder.join();
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    expect_null(answer.get());
    own.join();
    state.runtime = shared;
}

}  // namespace
