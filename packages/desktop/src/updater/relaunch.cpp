/*
 * Starts a detached helper process that restarts the application after an update. One function per
 * platform turns the executable's path into the helper's argument list, or refuses a path that
 * does not look installed. spawn_detached then launches that list, and relaunch_after_exit joins
 * the steps for the running process. The caller asks the application to exit only after this has
 * succeeded.
 */
#include "packages/desktop/src/updater/relaunch.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace updater {

namespace {

std::string not_an_installed_app(std::string_view executable) {
    return "the update is installed, but " + std::string(executable) + " is not an installed app to restart";
}

// After -c and the script, a shell takes the next word as $0, so "relaunch" is only a name; the
// process id is $1, the opener $2 and the target $3.
std::vector<std::string> command(pid_t pid, std::string_view opener, std::string target) {
    return {std::string(kShell), "-c", std::string(kRelaunchScript), "relaunch", std::to_string(pid),
            std::string(opener), std::move(target)};
}

// For example, code 2 on Linux gives "No such file or directory (os error 2)".
std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

base::Result<std::vector<std::string>> macos_restart_command(pid_t pid, std::string_view executable) {
    namespace fs = std::filesystem;
    const fs::path exe(executable);
    const fs::path macos = exe.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    // For /Applications/X.app/Contents/MacOS/x the three parents end in MacOS, Contents and X.app,
    // and the opener gets /Applications/X.app.
    if (macos.empty() || contents.empty() || bundle.empty() || macos.filename() != "MacOS" ||
        contents.filename() != "Contents" || bundle.extension() != ".app") {
        return base::fail(not_an_installed_app(executable));
    }
    return command(pid, kMacOpener, bundle.string());
}

base::Result<std::vector<std::string>> linux_restart_command(pid_t pid, std::string_view executable) {
    namespace fs = std::filesystem;
    const fs::path exe(executable);
    // A relative path such as bin/app is refused, as is one ending in a slash, which has no file
    // name.
    if (!exe.is_absolute() || exe.parent_path().empty() || exe.filename().empty()) {
        return base::fail(not_an_installed_app(executable));
    }
    // The program runs itself again: "exec "$@"" with the executable alone.
    std::vector<std::string> c = command(pid, exe.string(), {});
    // Drops the empty target; left in, it would reach the restarted program as an empty argument.
    c.pop_back();
    return c;
}

// The command must not be empty, and its first word must be a path, since posix_spawn does not
// search PATH.
base::Result<pid_t> spawn_detached(const std::vector<std::string>& command) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    // Nothing else of this process reaches the helper and the program it
    // starts: not every library opens its descriptors close-on-exec.
    const int closing = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // leads a group of its own

    std::vector<char*> argv;
    // These pointers borrow from command, which has to stay unchanged until posix_spawn returns.
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child;
    // posix_spawn returns the error number itself instead of setting errno, so a failed close
    // action can share rc and both reach the same clean-up.
    int rc = closing != 0 ? closing : posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::fail(os_error(rc));
    return child;  // not waited for: the helper outlives this process
}

base::Result<void> relaunch_after_exit(const framework::AppHandle& app) {
    const std::string& exe = app.current_exe();
    if (exe.empty()) return base::fail("the path of the running executable is unknown");
    QV_ASSIGN_OR_RETURN(auto c, linux_restart_command(::getpid(), exe));
    QV_TRY(spawn_detached(c));
    return {};
}

}  // namespace updater
