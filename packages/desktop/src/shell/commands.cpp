/*
 * Thin coroutines that hand a page's invocation to secure storage or to the updater and return
 * that task's result unchanged.
 */
#include "packages/desktop/src/shell/commands.hpp"

#include "packages/desktop/src/secure_storage/commands.hpp"
#include "packages/desktop/src/updater/triggers.hpp"

namespace shell::commands {

// Both parameters are taken by value so that they live in the coroutine's own frame. The router
// returns before the answer is ready, so a reference to its arguments could dangle here.
runtime::Task<base::Result<framework::Json>> secure_storage_read(framework::AppHandle app, framework::Invocation inv) {
    co_return co_await secure_storage::read_invocation(std::move(app), std::move(inv));
}
runtime::Task<base::Result<framework::Json>> secure_storage_write(framework::AppHandle app, framework::Invocation inv) {
    co_return co_await secure_storage::write_invocation(std::move(app), std::move(inv));
}
runtime::Task<base::Result<framework::Json>> secure_storage_delete(framework::AppHandle app, framework::Invocation inv) {
    co_return co_await secure_storage::delete_invocation(std::move(app), std::move(inv));
}
runtime::Task<base::Result<framework::Json>> desktop_update_install(framework::AppHandle app, framework::Invocation) {
    // Whatever arguments the page sent are accepted and not read.
    co_return co_await updater::desktop_update_install(std::move(app));
}

}  // namespace shell::commands
