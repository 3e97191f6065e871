// An in-memory SecretStore for tests: it records every call and can be told to
// fail a given call, or every call that matches a rule, without effect.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "packages/desktop/src/secure_storage/secret_store.hpp"

namespace secure_storage {

enum class StoreOp { get, set, delete_ };

struct StoreCall {
    StoreOp op;
    std::string account;
    bool operator==(const StoreCall&) const = default;
};

class MemoryStore final : public SecretStore {
public:
    using Items = std::map<std::string, Bytes, std::less<>>;
    using Rule = std::function<bool(const StoreCall&)>;

    static constexpr std::string_view kInjectedFailure = "injected keychain failure";

    base::Result<std::optional<Bytes>> get(std::string_view account) override;
    base::Result<void> set(std::string_view account, std::span<const std::uint8_t> bytes) override;
    base::Result<void> delete_(std::string_view account) override;

    // The k-th call from now on (1 for the next one) fails; 0 disarms.
    void fail_call(std::size_t k);
    // Every call for which `rule` holds fails; an empty rule disarms.
    void fail_when(Rule rule);
    // Each call sleeps this long first, holding no lock, so that operations overlap.
    void delay_calls(std::chrono::microseconds delay);

    void put(std::string account, Bytes bytes);  // seeds an item, unrecorded
    Items items() const;
    std::vector<StoreCall> calls() const;
    void clear_calls();

private:
    base::Result<void> enter(StoreOp op, std::string_view account);  // records; says whether to fail

    mutable std::mutex mutex_;
    Items items_;
    std::vector<StoreCall> calls_;
    std::size_t fail_at_ = 0;
    std::size_t counted_ = 0;
    Rule rule_;
    std::chrono::microseconds delay_{0};
};

}  // namespace secure_storage
