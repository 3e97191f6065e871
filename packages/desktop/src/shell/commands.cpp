#include "packages/desktop/src/shell/commands.hpp"

#include "packages/desktop/src/updater/triggers.hpp"

namespace shell::commands {

namespace {

runtime::Task<base::Result<framework::Json>> not_available(const framework::Invocation& inv) {
    co_return base::fail(inv.command + " is not available in this build");
}

}  // namespace

runtime::Task<base::Result<framework::Json>> secure_storage_read(framework::AppHandle, framework::Invocation inv) {
    co_return co_await not_available(inv);
}
runtime::Task<base::Result<framework::Json>> secure_storage_write(framework::AppHandle, framework::Invocation inv) {
    co_return co_await not_available(inv);
}
runtime::Task<base::Result<framework::Json>> secure_storage_delete(framework::AppHandle, framework::Invocation inv) {
    co_return co_await not_available(inv);
}
runtime::Task<base::Result<framework::Json>> desktop_update_install(framework::AppHandle app, framework::Invocation) {
    // Whatever arguments the page sent are accepted and not read.
    co_return co_await updater::desktop_update_install(std::move(app));
}

}  // namespace shell::commands
