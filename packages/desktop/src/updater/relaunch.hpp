// The restart helper: a detached /bin/sh that waits until this process has
// ended and then starts the installed application again.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/framework/app.hpp"

namespace updater {

// The script, 68 characters: poll the process, then run the opener with the bundle.
inline constexpr std::string_view kRelaunchScript =
    R"(while kill -0 "$1" 2>/dev/null; do sleep 0.1; done; shift; exec "$@")";
static_assert(kRelaunchScript.size() == 68);

inline constexpr std::string_view kShell = "/bin/sh";
inline constexpr std::string_view kMacOpener = "/usr/bin/open";

// The helper's program and arguments on macOS: the executable must sit in the
// Contents/MacOS directory of a ".app" bundle (names compared exactly), which
// "/usr/bin/open" then reopens.
base::Result<std::vector<std::string>> macos_restart_command(pid_t pid, std::string_view executable);

// On Linux the installed "bundle" is the program's directory; the helper starts
// the program again once this process has gone.
base::Result<std::vector<std::string>> linux_restart_command(pid_t pid, std::string_view executable);

// Starts the helper with null standard streams and no other descriptor in a
// new process group and returns its process id without waiting for it.
base::Result<pid_t> spawn_detached(const std::vector<std::string>& command);

// Builds this platform's command for this process and starts it.
base::Result<void> relaunch_after_exit(const framework::AppHandle& app);

}  // namespace updater
