// The three storage commands for the page. Each refuses keys reserved for
// native code, makes a KeyringStore for the application's identifier and runs
// one engine operation, with all its keychain calls, on the blocking pool.
//
// The command tasks run on runtime workers; they never touch the keychain
// themselves.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/framework/app.hpp"
#include "platform/runtime/runtime.hpp"

namespace secure_storage {

runtime::Task<base::Result<std::optional<std::string>>> secure_storage_read(framework::AppHandle app, std::string key);
runtime::Task<base::Result<void>> secure_storage_write(framework::AppHandle app, std::string key, std::string value);
runtime::Task<base::Result<void>> secure_storage_delete(framework::AppHandle app, std::string key);

// Runs blocking work on the runtime's blocking pool while the calling task
// waits without holding a worker; a work that cannot be joined gives the
// runtime's text for that.
template <class F>
auto on_blocking_thread(runtime::Runtime& rt, F work) {
    return runtime::spawn_blocking(rt, std::move(work));
}

// The commands as the router starts them: arguments are taken from the
// invocation in parameter order (`key`, then `value`), and the answer is JSON
// (the text or null for a read, null otherwise).
runtime::Task<base::Result<framework::Json>> read_invocation(framework::AppHandle app, framework::Invocation inv);
runtime::Task<base::Result<framework::Json>> write_invocation(framework::AppHandle app, framework::Invocation inv);
runtime::Task<base::Result<framework::Json>> delete_invocation(framework::AppHandle app, framework::Invocation inv);

}  // namespace secure_storage
