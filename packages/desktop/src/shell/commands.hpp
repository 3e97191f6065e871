// The bodies of the shell's four commands as the router starts them: each
// reads its arguments from the invocation when its task first runs.
#pragma once

#include "platform/framework/app.hpp"

namespace shell::commands {

runtime::Task<base::Result<framework::Json>> secure_storage_read(framework::AppHandle app, framework::Invocation inv);
runtime::Task<base::Result<framework::Json>> secure_storage_write(framework::AppHandle app, framework::Invocation inv);
runtime::Task<base::Result<framework::Json>> secure_storage_delete(framework::AppHandle app, framework::Invocation inv);
runtime::Task<base::Result<framework::Json>> desktop_update_install(framework::AppHandle app, framework::Invocation inv);

}  // namespace shell::commands
