// The shared asynchronous runtime: worker threads for tasks, a separate pool
// for blocking work, detached tasks, and an asynchronous mutex. Built on asio's
// thread pools and C++20 coroutines; the runtime adds no scheduler of its own.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/error.hpp"

namespace runtime {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
    // At least one worker and one blocking thread are always started.
    Runtime(unsigned workers, unsigned blocking_threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    asio::thread_pool::executor_type executor() { return workers_.get_executor(); }
    asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

    // Waits until every queued task has finished; for tests and benchmarks.
    void join();

private:
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

// A handle to a spawned task. Dropping it leaves the task running on its own.
class TaskHandle {
public:
    bool finished() const { return state_ && state_->load(); }

private:
    friend TaskHandle spawn(Runtime&, Task<void>);
    std::shared_ptr<std::atomic<bool>> state_;
};

// Starts `task` on the runtime's workers and returns at once.
TaskHandle spawn(Runtime& rt, Task<void> task);

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<base::Result<T>> : std::true_type {};

inline std::string join_failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("task panicked: ") + ex.what();
    } catch (...) {
        return "task panicked";
    }
}
}  // namespace detail

// Runs `work` on the blocking pool; the calling task is suspended meanwhile and
// resumes on a worker. Pass a named callable, not a lambda temporary with
// captures: GCC 12 destroys closure temporaries of a co_await expression twice. A work that itself returns a Result is flattened; a work
// that ends abnormally gives the join failure's text.
template <class F, class R = std::invoke_result_t<F&>>
auto spawn_blocking(Runtime& rt, F work)
    -> Task<std::conditional_t<detail::is_result<R>::value, R, base::Result<R>>> {
    using Out = std::conditional_t<detail::is_result<R>::value, R, base::Result<R>>;
    std::exception_ptr failure;
    std::optional<Out> out;
    // Named, not a temporary inside the co_await: GCC 12 destroys a closure
    // temporary of a co_await expression twice.
    auto job = [work = std::move(work)]() mutable -> Task<Out> {
        if constexpr (std::is_void_v<R>) {
            work();
            co_return Out{};
        } else {
            co_return Out(work());
        }
    };
    try {
        out.emplace(co_await asio::co_spawn(rt.blocking_executor(), std::move(job), asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return base::fail(detail::join_failure_text(failure));
    co_return std::move(*out);
}

// Suspends the calling task for good: it never resumes and its frame, with
// everything it holds, lives until the process ends.
Task<void> pending_forever();

class AsyncMutex;

// Holds the mutex's one permit; dropping it lets the next waiter go on.
class AsyncLockGuard {
public:
    AsyncLockGuard() = default;
    explicit AsyncLockGuard(AsyncMutex* m) : mutex_(m) {}
    AsyncLockGuard(AsyncLockGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept;
    ~AsyncLockGuard();

private:
    AsyncMutex* mutex_ = nullptr;
};

// One permit; waiters are suspended tasks, never blocked threads. Constant-
// initialisable, so a process-wide static needs no set-up.
class AsyncMutex {
public:
    constexpr AsyncMutex() noexcept = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<AsyncLockGuard> lock();
    bool is_locked();

private:
    friend class AsyncLockGuard;
    struct Waiter;
    void enqueue_or_take(Waiter* w);
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

}  // namespace runtime
