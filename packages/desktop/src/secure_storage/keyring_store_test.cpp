// Secure storage against a real keyring daemon. Run under
// tests/keyring/with-keyring.sh: the fixtures' names say which keyring state
// (Unlocked, Locked, NoCollection) the test expects.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "packages/desktop/src/secure_storage/crash_values.hpp"
#include "packages/desktop/src/secure_storage/engine.hpp"
#include "packages/desktop/src/secure_storage/keyring_store.hpp"

extern char** environ;

namespace secure_storage {
namespace {

constexpr std::string_view kAccessPrefix = "Couldn't access platform secure storage: ";

// Borrows the text's storage without copying, so the string behind the view must outlive the span.
std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Captures stdout only; a caller that needs stderr as well redirects it inside the command, as
// accounts_outside does.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// What `secret-tool` sees from outside: the item of (service, account).
std::string lookup_outside(std::string_view service, std::string_view account) {
    // The single quotes keep the shell from interpreting the names, so a name must not contain a
    // single quote itself.
    return run("secret-tool lookup service '" + std::string(service) + "' account '" + std::string(account) + "'");
}

// Picks the account names out of the search listing: the line "attribute.account = profile#1.0"
// yields "profile#1.0". Stderr is merged in so that attribute lines are found on whichever stream
// they are printed.
std::set<std::string> accounts_outside(std::string_view service) {
    std::istringstream lines(run("secret-tool search --all service '" + std::string(service) + "' 2>&1"));
    std::set<std::string> accounts;
    const std::string tag = "attribute.account = ";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(tag)) accounts.insert(line.substr(tag.size()));
    return accounts;
}

// Repeats the alphabet. Since 2048 is not a multiple of 26, text at offsets 0, 2048 and 4096
// starts with 'a', 'u' and 'o', so pieces of a long value stored in the wrong order would not
// compare equal.
std::string text_of(std::size_t n) {
    std::string s(n, ' ');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(UnlockedStore, MissingItemsAreAnswersNotErrors) {
    KeyringStore store("qv.test.missing");
    auto got = store.get("nobody");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_FALSE(*got);
    auto deleted = store.delete_("nobody");
    EXPECT_TRUE(deleted) << deleted.error().text;
}

TEST(UnlockedStore, BytesRoundTripAndReplaceWhole) {
    KeyringStore store("qv.test.bytes");
    Bytes binary{0x00, 0xff, 0x00, 0x80, 'x'};
    // Each value overwrites the one before, and the lengths go 5, 0, 2048, 1, 3000. The drop from
    // 2048 bytes to one would expose leftovers of the longer value, and the empty value must still
    // read as present.
    for (const Bytes& value : {binary, Bytes{}, Bytes(2048, 0xfe), Bytes{'s'}, Bytes(3000, 0x00)}) {
        ASSERT_TRUE(store.set("item", value));
        auto got = store.get("item");
        ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().text);
        EXPECT_EQ(**got, value);
    }
    // A second store value with the same service sees the same items; another service does not.
    KeyringStore same("qv.test.bytes");
    EXPECT_EQ(*same.get("item"), Bytes(3000, 0x00));
    KeyringStore other("qv.test.other");
    EXPECT_FALSE(*other.get("item"));
    ASSERT_TRUE(same.delete_("item"));
    EXPECT_FALSE(*store.get("item"));
}

TEST(UnlockedEngine, LayoutSeenFromOutside) {
    const std::string service = "qv.test.layout";
    KeyringStore store(service);
    const std::string first = text_of(100);
    const std::string value = text_of(5000);
    ASSERT_TRUE(write(store, "profile", span_of(first)));
    // The second write makes the listing below also prove that nothing of the first value is left
    // over: besides the plain account, only names with #1 may appear. The 5000 bytes are expected
    // as pieces of 2048, 2048 and 904.
    ASSERT_TRUE(write(store, "profile", span_of(value)));

    EXPECT_EQ(lookup_outside(service, "profile"),
              "v2:1:3:de6e4191ff15d0483f8e393f013d7716ec326b9fa70749f8ece35d0f7dbed46a");
    EXPECT_EQ(lookup_outside(service, "profile#1.0"), value.substr(0, 2048));
    EXPECT_EQ(lookup_outside(service, "profile#1.1"), value.substr(2048, 2048));
    EXPECT_EQ(lookup_outside(service, "profile#1.2"), value.substr(4096));
    EXPECT_EQ(accounts_outside(service),
              (std::set<std::string>{"profile", "profile#1.0", "profile#1.1", "profile#1.2"}));

    auto back = read(store, "profile");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, value);
    // An empty value has to read back as present and empty, unlike the removed key at the end of
    // the test, which reads as absent.
    ASSERT_TRUE(write(store, "empty", {}));
    back = read(store, "empty");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "");

    ASSERT_TRUE(remove(store, "profile"));
    ASSERT_TRUE(remove(store, "empty"));
    EXPECT_TRUE(accounts_outside(service).empty());
    back = read(store, "profile");
    ASSERT_TRUE(back);
    EXPECT_FALSE(*back);
}

// Eight threads share three keys by t % 3: threads 0, 3 and 6 compete for key0, 1, 4 and 7 for
// key1, 2 and 5 for key2. This covers contention on one key and parallel work on different keys in
// the same service.
TEST(UnlockedEngine, ThreadsOnOneAndSeveralKeys) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            KeyringStore store("qv.test.threads");  // one store per operation, as the commands do
            const std::string mine = "key" + std::to_string(t % 3);
            for (int i = 0; i < 4; ++i) {
                // The lengths are 107, 2607, 5107 and 7607 bytes, so rewrites grow a key across
                // several 2048-byte boundaries while other threads may be shrinking it.
                const std::string value = mine + ":" + std::to_string(t) + ":" + text_of(100 + 2500 * (i % 4));
                if (!write(store, mine, span_of(value))) ++failures;
                auto back = read(store, mine);
                // Whoever wrote last, the value is whole and belongs to this key.
                if (!back || !*back || !(*back)->starts_with(mine + ":")) ++failures;
            }
        });
    // The threads hold references to locals of this test, so they must all be joined before it
    // goes on to check the count and clean up.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    KeyringStore store("qv.test.threads");
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(remove(store, "key" + std::to_string(k)));
    // After one remove per key nothing may remain, so pieces orphaned by competing writes would
    // show up here.
    EXPECT_TRUE(accounts_outside("qv.test.threads").empty());
}

// A daemon restarted under a running client leaves a stale connection; the
// keychain layer reconnects once.
TEST(UnlockedEngine, SurvivesADaemonRestart) {
    const char* restart = std::getenv("QV_KEYRING_RESTART");
    ASSERT_NE(restart, nullptr) << "run under tests/keyring/with-keyring.sh";
    // The same store object serves both sides of the restart, so whatever its batch learned from
    // the first daemon is carried over to the second.
    KeyringStore store("qv.test.restart");
    ASSERT_TRUE(write(store, "k", span_of("before")));
    ASSERT_EQ(std::system(restart), 0);
    auto back = read(store, "k");
    ASSERT_TRUE(back && *back) << (back ? "absent" : back.error().text);
    EXPECT_EQ(**back, "before");
    auto w = write(store, "k", span_of("after"));
    EXPECT_TRUE(w) << w.error().text;
    ASSERT_TRUE(remove(store, "k"));
}

// A pid of -1 or a null stream means the start failed. Otherwise the receiver has to close the
// stream and wait for the process.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Starts the writer program with its stdout connected to a pipe, whose read end is returned as a
// stream. The arguments are the service, the first sequence number and then the keys.
Child start_writer(const std::string& service, unsigned long first_seq, const std::vector<std::string>& keys) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: the write end must become stdout before its
    // original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args{QV_CRASH_WRITER, service, std::to_string(first_seq)};
    args.insert(args.end(), keys.begin(), keys.end());
    // The pointers refer into the strings of args, so args must be complete before this; a later
    // insertion could move the strings and leave argv dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, QV_CRASH_WRITER, &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end, or reading the stream would never reach
    // end of file after the writer dies.
    close(fds[1]);
    child.out = fdopen(fds[0], "r");
    return child;
}

// A writer killed at a random point leaves every key readable as the value it
// held before the interrupted write or the one that write was storing.
TEST(UnlockedEngine, KilledWriterLeavesEveryKeyReadable) {
    const std::string service = "qv.test.crash";
    const std::vector<std::string> keys{"alpha", "beta", "gamma"};
    const unsigned seed = std::random_device{}();
    // Shown when a check fails, so the random choices can be repeated. The moment the kill lands
    // still depends on scheduling.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::map<std::string, unsigned long> stored;  // key -> sequence number it holds
    KeyringStore store(service);

    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        // Round 0 starts at 1000, round 1 at 2000 and so on, which lets a value found later be
        // told apart from those of an earlier round.
        const unsigned long first = 1000ul * static_cast<unsigned long>(round + 1);
        Child child = start_writer(service, first, keys);
        ASSERT_GT(child.pid, 0);
        ASSERT_NE(child.out, nullptr);
        // Let it finish a random number of writes, then kill it a little later.
        const int before_kill = std::uniform_int_distribution<int>(0, 7)(random);
        std::map<std::string, unsigned long> committed;
        char line[256];
        // Each line reports a key and the sequence number stored for it, so "alpha 1000" sets
        // committed["alpha"] to 1000. The count is tested before fgets, which avoids blocking on a
        // line that is not wanted.
        for (int i = 0; i < before_kill && std::fgets(line, sizeof line, child.out); ++i) {
            std::istringstream in(line);
            std::string key;
            unsigned long seq = 0;
            in >> key >> seq;
            committed[key] = seq;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
        kill(child.pid, SIGKILL);
        // Reports written before the kill may still sit in the pipe. Without draining them, a key
        // last seen here at 1001 but already reported at 1003 would be judged against 1001 and
        // 1002.
        while (std::fgets(line, sizeof line, child.out)) {
            std::istringstream in(line);
            std::string key;
            unsigned long seq = 0;
            in >> key >> seq;
            committed[key] = seq;
        }
        std::fclose(child.out);
        int status = 0;
        waitpid(child.pid, &status, 0);
        // A writer that exited on its own was not interrupted, so the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

        for (const auto& key : keys) {
            SCOPED_TRACE("round " + std::to_string(round) + ", key " + key);
            std::set<std::optional<unsigned long>> allowed;
            const auto c = committed.find(key);
            if (c != committed.end()) {
                // A write may have landed without its report getting out: after "alpha 2003" the
                // key may hold 2003 or 2004.
                allowed = {c->second, c->second + 1};
            } else {
                const auto s = stored.find(key);
                // With no report this round, the key holds either what the previous rounds left or
                // this round's first number. In round 0 that means nothing or 1000.
                allowed = {s == stored.end() ? std::nullopt : std::optional(s->second), first};
            }
            auto value = read(store, key);
            ASSERT_TRUE(value) << value.error().text;
            std::optional<unsigned long> holds;
            if (*value) {
                std::istringstream in(**value);
                std::string name;
                unsigned long seq = 0;
                in >> name >> seq;
                EXPECT_EQ(name, key);
                // Comparing the entire value catches a mixture of two writes even when its
                // beginning parses correctly.
                EXPECT_EQ(**value, crash_value(key, seq));
                holds = seq;
            }
            EXPECT_TRUE(allowed.contains(holds)) << "holds " << (holds ? std::to_string(*holds) : "nothing");
            // Carries forward what was actually found, not what was reported, because an
            // unreported write may have succeeded. Once a key has held a value, finding nothing is
            // no longer allowed.
            if (holds) stored[key] = *holds;
        }
    }
    for (const auto& key : keys) ASSERT_TRUE(remove(store, key));
}

// A locked or absent default collection is a failure, never "no such value".
void expect_unreachable(const base::Result<void>& r) {
    // Returns from this helper when the call succeeded, so error() is not read on a success.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(kAccessPrefix)) << r.error().text;
}

// Expects a failure for an account that was never written as well as for the stored one, because
// "absent" would be a wrong answer when the collection cannot be consulted.
void expect_every_operation_fails() {
    KeyringStore store("qv.keyring.locked");
    auto got = read(store, "present");
    ASSERT_FALSE(got) << "read answered " << (*got ? "a value" : "absent");
    EXPECT_TRUE(got.error().text.starts_with(kAccessPrefix)) << got.error().text;
    auto missing = read(store, "never-written");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with(kAccessPrefix)) << missing.error().text;
    expect_unreachable(write(store, "present", span_of("v")));
    expect_unreachable(remove(store, "present"));
    // Goes to the store directly, where a missing entry would count as success; an unreachable
    // collection must therefore arrive as another kind of error.
    expect_unreachable(store.delete_("never-written"));
}

TEST(LockedEngine, EveryOperationFails) {
    expect_every_operation_fails();
    // The item stored before the collection was locked survived the remove:
    // open the collection again with its password and look.
    const char* restart = std::getenv("QV_KEYRING_RESTART");
    ASSERT_NE(restart, nullptr) << "run under tests/keyring/with-keyring.sh";
    ASSERT_EQ(std::system(restart), 0);
    // Finding "kept" shows that neither the failed write of "v" nor the failed remove touched the
    // item.
    EXPECT_EQ(lookup_outside("qv.keyring.locked", "present"), "kept");
}

TEST(NoCollectionEngine, EveryOperationFails) { expect_every_operation_fails(); }

}  // namespace
}  // namespace secure_storage
