/*
 * Runs coroutines on asio thread pools and lets them queue for a mutex without blocking a thread.
 * A task that finds the lock taken stays suspended, its handler kept in a Waiter, until unlock()
 * pops the oldest entry and posts it back to its own executor. The lock flag and the waiter list
 * change only under `mutex_`, which is let go before a handler is posted.
 */
#include "platform/runtime/runtime.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <functional>
#include <vector>

namespace runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(std::max(1u, workers)), blocking_(std::max(1u, blocking_threads)) {}

// Joins explicitly because asio's pool destructor stops the pool first, which would drop tasks not
// yet started.
Runtime::~Runtime() {
    workers_.join();
    blocking_.join();
}

void Runtime::join() {
    workers_.join();
    blocking_.join();
}

TaskHandle spawn(Runtime& rt, Task<void> task) {
    TaskHandle handle;
    handle.state_ = std::make_shared<std::atomic<bool>>(false);
    // The handler shares the flag, so the flag outlives a dropped handle; an exception that ends
    // the task is discarded and still counts as finished.
    asio::co_spawn(rt.executor(), std::move(task),
                   [state = handle.state_](std::exception_ptr) { state->store(true); });
    return handle;
}

Task<void> pending_forever() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [](auto handler) {
            // Kept reachable and never invoked: dropping the handler would
            // destroy the suspended frame and release what it holds.
            static std::mutex mutex;
            static std::vector<std::shared_ptr<void>> parked;
            std::lock_guard guard(mutex);
            parked.push_back(std::make_shared<decltype(handler)>(std::move(handler)));
        },
        asio::use_awaitable);
}

struct AsyncMutex::Waiter {
    std::function<void()> resume;
    Waiter* next = nullptr;
};

Task<AsyncLockGuard> AsyncMutex::lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            // The handler is move-only; share it so std::function can hold it.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto* w = new Waiter{[shared] {
                auto ex = asio::get_associated_executor(*shared);
                // Posted, not called, so the task goes on under its own executor rather than
                // inside the caller of unlock().
                asio::post(ex, std::move(*shared));
            }};
            enqueue_or_take(w);
        },
        asio::use_awaitable);
    co_return AsyncLockGuard(this);
}

void AsyncMutex::enqueue_or_take(Waiter* w) {
    std::unique_lock guard(mutex_);
    if (!locked_) {
        locked_ = true;
        guard.unlock();
        w->resume();
        delete w;
        return;
    }
    if (tail_) tail_->next = w; else head_ = w;
    tail_ = w;
}

void AsyncMutex::unlock() {
    std::unique_lock guard(mutex_);
    Waiter* w = head_;
    if (!w) {
        locked_ = false;
        return;
    }
    // The permit passes straight to the first waiter.
    head_ = w->next;
    if (!head_) tail_ = nullptr;
    // `locked_` is still true here, so a task arriving before the waiter resumes must queue
    // instead of overtaking it.
    guard.unlock();
    w->resume();
    delete w;
}

bool AsyncMutex::is_locked() {
    std::lock_guard guard(mutex_);
    return locked_;
}

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& o) noexcept {
    // A self-move would release the permit yet keep the pointer, and the destructor would release
    // it again.
    if (this != &o) {
        if (mutex_) mutex_->unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
}

AsyncLockGuard::~AsyncLockGuard() {
    if (mutex_) mutex_->unlock();
}

}  // namespace runtime
