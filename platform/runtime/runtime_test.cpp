/*
 * Exercises the runtime from an ordinary test thread, which starts coroutines and then waits on a
 * promise, a flag or a counter they set. The pool sizes are part of each scenario: a single worker
 * shows that waiting for the mutex does not occupy a thread, and several workers give tasks the
 * chance to overlap. Task lambdas take their data as parameters, references included, so the
 * referenced locals must outlive the tasks that use them.
 */
#include "platform/runtime/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constinit runtime::AsyncMutex STATIC_MUTEX;  // must compile: constant-initialised

// Bridges a coroutine to the blocking test thread: a wrapper task awaits `task` and hands its
// value to the promise. `task` must end by returning, since spawn() discards exceptions and get()
// waits for a value. Calling this from the runtime's only worker would block the thread the task
// needs.
template <class T>
T run_to_end(runtime::Runtime& rt, runtime::Task<T> task) {
    std::promise<T> done;
    auto future = done.get_future();
    // The task and promise are parameters, not captures: parameters live in the coroutine frame,
    // while captures would die with the closure temporary at the end of this statement.
    runtime::spawn(rt, [](runtime::Task<T> t, std::promise<T>& p) -> runtime::Task<void> {
        p.set_value(co_await std::move(t));
    }(std::move(task), done));
    return future.get();
}

TEST(Runtime, DroppedHandleLeavesTaskRunning) {
    runtime::Runtime rt(2, 1);
    std::promise<void> ran;
    {
        auto handle = runtime::spawn(rt, [](std::promise<void>& p) -> runtime::Task<void> {
            p.set_value();
            co_return;
        }(ran));
    }
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndReportsAbnormalEnds) {
    runtime::Runtime rt(1, 1);
    auto ids = run_to_end(rt, [](runtime::Runtime& r) -> runtime::Task<std::pair<std::thread::id, std::thread::id>> {
        auto worker = std::this_thread::get_id();
        // The pool has one worker, so a different thread id can only come from the blocking pool.
        auto blocking = co_await runtime::spawn_blocking(r, [] { return std::this_thread::get_id(); });
        co_return std::pair{worker, *blocking};
    }(rt));
    EXPECT_NE(ids.first, ids.second);

    auto flattened = run_to_end(rt, [](runtime::Runtime& r) -> runtime::Task<base::Result<int>> {
        // The callable already returns a Result, so the error arrives directly and not inside a
        // second Result.
        co_return co_await runtime::spawn_blocking(r, []() -> base::Result<int> { return base::fail("no keychain"); });
    }(rt));
    ASSERT_FALSE(flattened);
    EXPECT_EQ(flattened.error().text, "no keychain");

    auto thrown = run_to_end(rt, [](runtime::Runtime& r) -> runtime::Task<base::Result<int>> {
        co_return co_await runtime::spawn_blocking(r, []() -> int { throw std::runtime_error("boom"); });
    }(rt));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text, "task panicked: boom");
}

TEST(Runtime, BlockingWorkReleasesWhatItCapturesOnce) {
    runtime::Runtime rt(1, 1);
    auto token = std::make_shared<int>(7);
    int got = run_to_end(rt, [](runtime::Runtime& r, std::shared_ptr<int> t) -> runtime::Task<int> {
        // Named because it has a capture; moving it on leaves the frames as the only holders of
        // the extra references.
        auto work = [t] { return *t; };
        auto out = co_await runtime::spawn_blocking(r, std::move(work));
        co_return *out;
    }(rt, token));
    EXPECT_EQ(got, 7);
    // The frames that held copies end shortly after the answer; released twice,
    // the count would go wrong (and the sanitizer would report it).
    for (int i = 0; i < 1000 && token.use_count() != 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(token.use_count(), 1);
}

// One worker thread: a task waiting for the mutex must not occupy it, or the
// holder (which needs the worker to finish) would never release the lock.
TEST(AsyncMutex, WaitersAreSuspendedNotBlocking) {
    runtime::Runtime rt(1, 1);
    std::vector<int> order;
    std::promise<void> done;
    auto holder = [](std::vector<int>& log) -> runtime::Task<void> {
        auto guard = co_await STATIC_MUTEX.lock();
        log.push_back(1);
        // The timer suspends the holder with the lock still held, which frees the single worker to
        // start the waiter in the meantime.
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        log.push_back(2);
    };
    auto waiter = [](std::vector<int>& log, std::promise<void>& p) -> runtime::Task<void> {
        {
            // The inner scope releases the guard before the promise is set, so the is_locked()
            // check below cannot run while this task still holds the permit.
            auto guard = co_await STATIC_MUTEX.lock();
            log.push_back(3);
        }
        p.set_value();
    };
    runtime::spawn(rt, holder(order));
    // Gives the holder a head start: it should own the lock by now and keep it for about 40 ms
    // more.
    std::this_thread::sleep_for(10ms);
    runtime::spawn(rt, waiter(order, done));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(STATIC_MUTEX.is_locked());
}

TEST(AsyncMutex, GuardIsReleasedOnAbnormalEnd) {
    runtime::Runtime rt(2, 1);
    runtime::AsyncMutex mutex;
    auto failing = [](runtime::AsyncMutex& m) -> runtime::Task<void> {
        auto guard = co_await m.lock();
        throw std::runtime_error("holder ends abnormally");
    };
    auto handle = runtime::spawn(rt, failing(mutex));
    while (!handle.finished()) std::this_thread::sleep_for(1ms);
    // Unwinding destroys the guard before the completion handler sets the flag, so a finished task
    // has already given back its permit.
    EXPECT_FALSE(mutex.is_locked());
    bool got = run_to_end(rt, [](runtime::AsyncMutex& m) -> runtime::Task<bool> {
        auto guard = co_await m.lock();
        co_return true;
    }(mutex));
    EXPECT_TRUE(got);
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
    runtime::Runtime rt(4, 1);
    runtime::AsyncMutex mutex;
    std::atomic<int> inside = 0, max_inside = 0, finished = 0;
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i) {
        runtime::spawn(rt, [](runtime::AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& mx,
                              std::atomic<int>& fin) -> runtime::Task<void> {
            auto guard = co_await m.lock();
            int now = ++in;
            int seen = mx.load();
            // Raises the maximum without losing a higher one: a failed exchange reloads `seen`,
            // and the loop ends once `seen` is at least `now`.
            while (now > seen && !mx.compare_exchange_weak(seen, now)) {}
            // Lengthens the stay inside the lock, so that a broken mutex would let `inside` reach
            // 2.
            std::this_thread::yield();
            --in;
            ++fin;
        }(mutex, inside, max_inside, finished));
    }
    while (finished.load() < kTasks) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(max_inside.load(), 1);
}

}  // namespace
