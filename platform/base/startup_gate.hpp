// Work that may start late, held back until the first window is on screen.
//
// Loading a library takes the dynamic loader's lock, and every other thread
// that meanwhile loads a library or reaches a library's thread-local data
// waits for it: a library opened on a worker while the window is being
// revealed holds the reveal up for as long as the loading takes. A windowing
// backend closes the gate before it starts the application and opens it once
// the first window is mapped; without a backend that closes it, it is open.
#pragma once

#include <condition_variable>
#include <mutex>

namespace base::startup_gate {

namespace detail {
struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool closed = false;
};
// Never destroyed: a waiter may outlive static destruction.
inline State& state() {
    static State* const s = new State;
    return *s;
}
}  // namespace detail

inline void close() {
    auto& s = detail::state();
    std::lock_guard lock(s.mutex);
    s.closed = true;
}

inline void open() {
    auto& s = detail::state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.closed) return;
        s.closed = false;
    }
    s.opened.notify_all();
}

// Returns at once while the gate is open.
inline void wait() {
    auto& s = detail::state();
    std::unique_lock lock(s.mutex);
    s.opened.wait(lock, [&] { return !s.closed; });
}

}  // namespace base::startup_gate
