/*
 * Drives both update triggers against a headless app with fake attempts, so no real update runs.
 * The fakes finish at once, wait for the test's word or never return, while the tests watch what
 * the caller gets, what reaches standard error and whether INSTALL is held. That lock is shared by
 * the whole process, so a test that runs here has to leave it free for the next one.
 */
#include "packages/desktop/src/updater/triggers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "packages/desktop/src/testing/context.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::headless::TestApp;
using namespace std::chrono_literals;

// An attempt whose outcome the test releases by hand.
struct Gate {
    std::promise<base::Result<void>> outcome;
    std::shared_future<base::Result<void>> ready = outcome.get_future().share();
    std::atomic<int> started = 0;

    updater::Attempt attempt() {
        // The coroutine reaches `this` through the closure, so the Gate and the returned function
        // must both outlive the task. The trigger keeps the function in its own coroutine frame
        // while it awaits the attempt.
        return [this](framework::AppHandle app) -> runtime::Task<base::Result<void>> {
            ++started;
            // Waiting on the future blocks a thread, so it is handed to spawn_blocking instead of
            // being done inside the coroutine.
            auto wait_for_outcome = [f = ready] { return f.get(); };
            co_return co_await runtime::spawn_blocking(app.runtime(), std::move(wait_for_outcome));
        };
    }
};

updater::Attempt installs_an_update() {
    return [](framework::AppHandle) -> runtime::Task<base::Result<void>> {
        // The awaiting trigger never resumes, so its guard is never destroyed and the lock stays
        // taken.
        co_await runtime::pending_forever();
        co_return base::Result<void>{};
    };
}

updater::Attempt finds(base::Result<void> outcome) {
    return [outcome](framework::AppHandle) -> runtime::Task<base::Result<void>> { co_return outcome; };
}

template <class T>
std::future<T> start(const framework::AppHandle& app, runtime::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The lambda object is gone once this statement ends, so the task and the promise travel as
    // parameters, which live in the coroutine frame, and not as captures.
    runtime::spawn(app.runtime(), [](runtime::Task<T> t, std::shared_ptr<std::promise<T>> p) -> runtime::Task<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), promise));
    return future;
}

struct Triggers : ::testing::Test {
    TestApp app{framework::Builder::default_builder(), desktop::testing::test_context()};
    void SetUp() override { ASSERT_TRUE(app.start()); }
};

TEST_F(Triggers, CommandCallsRunOneAfterAnotherAndEachIsAnswered) {
    Gate first;
    auto a = start(app.app(), updater::desktop_update_install(app.app(), first.attempt()));
    while (first.started == 0) std::this_thread::sleep_for(1ms);
    // `started` rises only inside the first attempt, which runs with the lock already taken, so
    // this call is certain to queue behind it.
    auto b = start(app.app(), updater::desktop_update_install(app.app(), finds(base::fail("no route to host"))));
    EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout);  // waits behind the first attempt
    first.outcome.set_value({});
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*a.get(), "up-to-date");
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    auto rejected = b.get();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().text, "no route to host");
    // The command leaves its locked block before it answers, so a ready future means the lock has
    // been released.
    EXPECT_FALSE(updater::INSTALL.is_locked());
}

TEST_F(Triggers, LaunchAttemptWritesOnlyWhenItFailsAndReleasesTheLock) {
    ::testing::internal::CaptureStderr();
    auto quiet = updater::install_on_launch(app.app(), finds({}));
    while (!quiet.finished()) std::this_thread::sleep_for(1ms);
    // A restart helper that could not start fails the attempt like any other.
    auto failed = updater::install_on_launch(
        app.app(), finds(base::fail("the update is installed, but /opt/q/q is not an installed app to restart")));
    while (!failed.finished()) std::this_thread::sleep_for(1ms);
    // The successful attempt adds nothing here. The failed one gives "[" + "Quorvane" + "-updater]
    // update skipped: " + the error's text and a newline.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Quorvane-updater] update skipped: the update is installed, but /opt/q/q is not an installed app to "
              "restart\n");
    EXPECT_FALSE(updater::INSTALL.is_locked());
    auto later = start(app.app(), updater::desktop_update_install(app.app(), finds({})));
    ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*later.get(), "up-to-date");
}

// Whether a thread of this process is blocked in write(2) on standard error.
bool writing_to_stderr() {
    // For a blocked thread the kernel gives the system call number and then its arguments in
    // hexadecimal, so a write to descriptor 2 has "0x2" second. A running thread shows a word
    // instead of a number, the extraction fails and the thread is passed over.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string fd;
        if (in >> number >> fd && number == SYS_write && fd == "0x2") return true;
    }
    return false;
}

// The launch-time line is written while the install lock is held: with
// standard error a full pipe the write blocks, and the lock must be taken then.
TEST_F(Triggers, LaunchLineIsWrittenBeforeTheLockIsReleased) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    // A one-byte write is refused only when no byte of room is left, so the pipe is completely
    // full afterwards. Blocking mode then returns for the writer, while the read end stops
    // blocking so that the drain loop can poll.
    while (::write(p[1], "x", 1) == 1) {
    }
    ::fcntl(p[1], F_SETFL, 0);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    auto task = updater::install_on_launch(app.app(), finds(base::fail("unreachable")));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool blocked = false;
    while (!(blocked = writing_to_stderr()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // Sampled before the first read, because draining the pipe lets the writer go on and release
    // the lock.
    const bool locked_while_writing = updater::INSTALL.is_locked();
    std::string tail;
    char buffer[4096];
    // The filler holds no newline, so a tail ending in one means the whole line has arrived. The
    // task must have finished too, or the last lock check would race with it.
    while (!task.finished() || !tail.ends_with("\n")) {
        const ssize_t n = ::read(p[0], buffer, sizeof buffer);
        if (n > 0) tail.append(buffer, static_cast<size_t>(n));
        else std::this_thread::sleep_for(1ms);
        if (tail.size() > 1 << 20) tail.erase(0, tail.size() - 4096);
    }
    ::dup2(saved, STDERR_FILENO);
    for (int fd : {saved, p[0], p[1]}) ::close(fd);
    // Checks come after standard error is restored and the descriptors are closed, since a failed
    // ASSERT returns at once.
    ASSERT_TRUE(blocked) << "the line was never written";
    EXPECT_TRUE(locked_while_writing);
    EXPECT_TRUE(tail.ends_with("x[Quorvane-updater] update skipped: unreachable\n")) << tail.substr(tail.size() - 80);
    EXPECT_FALSE(updater::INSTALL.is_locked());
}

// Exits 0 when a command call behind an attempt that installed an update never
// settles, nothing is written, and the lock stays taken.
[[noreturn]] void call_behind_an_installed_update() {
    TestApp app{framework::Builder::default_builder(), desktop::testing::test_context()};
    if (!app.start()) std::_Exit(2);
    ::testing::internal::CaptureStderr();
    auto launch = updater::install_on_launch(app.app(), installs_an_update());
    // Gives the launch attempt time to take the lock; a command that got there first would be
    // answered and the check would fail.
    std::this_thread::sleep_for(50ms);
    auto waiting = start(app.app(), updater::desktop_update_install(app.app(), finds({})));
    bool settled = waiting.wait_for(500ms) != std::future_status::timeout;
    bool quiet = ::testing::internal::GetCapturedStderr().empty();
    // Leaves without running destructors, so the app is not torn down with both tasks still
    // suspended.
    std::_Exit(!settled && quiet && !launch.finished() && updater::INSTALL.is_locked() ? 0 : 1);
}

// An installed update keeps the process-wide lock for good, so this runs in a
// process of its own.
TEST(TriggersDeathTest, CallsBehindAnInstalledUpdateNeverSettle) {
    // This style starts the test program afresh for the child, which avoids forking a process that
    // may already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(call_behind_an_installed_update(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
