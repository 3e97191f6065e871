// The two occasions on which the shell installs an update, at launch and on
// the page's request, serialised by one process-wide install lock.
#pragma once

#include <string_view>

#include <functional>

#include "packages/desktop/src/updater/install.hpp"
#include "platform/framework/app.hpp"
#include "platform/runtime/runtime.hpp"

namespace updater {

inline constexpr std::string_view kUpToDate = "up-to-date";

// Held for a whole update attempt, and for good once an attempt has asked the
// application to exit. Constant-initialised: nothing is made for it at start.
extern constinit runtime::AsyncMutex INSTALL;

// One update attempt; install_latest in the program, a fake in tests.
using Attempt = std::function<runtime::Task<base::Result<void>>(framework::AppHandle)>;

// Starts the launch-time attempt as a detached task and returns at once.
runtime::TaskHandle install_on_launch(framework::AppHandle app, Attempt attempt = install_latest);

// The page's command: "up-to-date", the error's text, or no answer at all once
// an update has been installed.
runtime::Task<base::Result<framework::Json>> desktop_update_install(framework::AppHandle app,
                                                                    Attempt attempt = install_latest);

}  // namespace updater
