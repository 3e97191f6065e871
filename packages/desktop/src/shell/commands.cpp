#include "packages/desktop/src/shell/commands.hpp"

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
runtime::Task<base::Result<framework::Json>> desktop_update_install(framework::AppHandle, framework::Invocation inv) {
    co_return co_await not_available(inv);
}

}  // namespace shell::commands
