/*
 * Keeps items in a map and can delay or fail operations on demand. Gets, sets and deletes first
 * pass through enter, which waits, counts, logs and decides on failure; they reach the map only if
 * it succeeds, so an injected failure changes no item. Seeding with put and inspecting with items
 * bypass that step and are not logged. The mutex is released between enter and the map access, so
 * calls from other threads can fall in between.
 */
#include "packages/desktop/src/secure_storage/memory_store.hpp"

#include <thread>

namespace secure_storage {

base::Result<void> MemoryStore::enter(StoreOp op, std::string_view account) {
    std::chrono::microseconds delay;
    {
        std::lock_guard guard(mutex_);
        // Copied out so that the sleep happens without the lock and concurrent calls can overlap.
        delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard guard(mutex_);
    StoreCall call{op, std::string(account)};
    ++counted_;
    // After fail_call(2) only the second call from then on fails by count; 0 turns counting
    // failures off. The rule runs with the mutex held.
    const bool fail = (fail_at_ != 0 && counted_ == fail_at_) || (rule_ && rule_(call));
    calls_.push_back(std::move(call));
    if (fail) return base::fail(std::string(kInjectedFailure));
    return {};
}

base::Result<std::optional<Bytes>> MemoryStore::get(std::string_view account) {
    QV_TRY(enter(StoreOp::get, account));
    std::lock_guard guard(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
}

base::Result<void> MemoryStore::set(std::string_view account, std::span<const std::uint8_t> bytes) {
    QV_TRY(enter(StoreOp::set, account));
    std::lock_guard guard(mutex_);
    items_.insert_or_assign(std::string(account), Bytes(bytes.begin(), bytes.end()));
    return {};
}

base::Result<void> MemoryStore::delete_(std::string_view account) {
    QV_TRY(enter(StoreOp::delete_, account));
    std::lock_guard guard(mutex_);
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return {};
}

void MemoryStore::fail_call(std::size_t k) {
    std::lock_guard guard(mutex_);
    counted_ = 0;
    fail_at_ = k;
}

void MemoryStore::fail_when(Rule rule) {
    std::lock_guard guard(mutex_);
    rule_ = std::move(rule);
}

void MemoryStore::delay_calls(std::chrono::microseconds delay) {
    std::lock_guard guard(mutex_);
    delay_ = delay;
}

void MemoryStore::put(std::string account, Bytes bytes) {
    std::lock_guard guard(mutex_);
    items_.insert_or_assign(std::move(account), std::move(bytes));
}

MemoryStore::Items MemoryStore::items() const {
    std::lock_guard guard(mutex_);
    return items_;
}

std::vector<StoreCall> MemoryStore::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

void MemoryStore::clear_calls() {
    std::lock_guard guard(mutex_);
    calls_.clear();
}

}  // namespace secure_storage
