// One update attempt: check, download, verify, install, start the restart
// helper and ask the application to exit with code 0.
#pragma once

#include <string>

#include "platform/framework/app.hpp"
#include "platform/runtime/runtime.hpp"

namespace updater {

// Completes with success when nothing newer is offered, with the first failing
// step's error otherwise, and never once an update has been installed.
runtime::Task<base::Result<void>> install_latest(framework::AppHandle app);

// Test builds only: trust one more certificate authority for update requests.
// Start-up calls it before the application runs; production builds never do.
void trust_extra_authority(std::string ca_file);

}  // namespace updater
