// Installation on Linux: the new tree is unpacked next to the installed
// directory (same file system, so renames are atomic), swapped in with
// renameat2(RENAME_EXCHANGE), and the previous tree is removed only once the
// new one is in place.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archive/archive.hpp"
#include "platform/plugins/updater/macos.hpp"
#include "platform/plugins/updater/updater.hpp"

extern char** environ;

namespace updater_plugin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotSameMount = "temp directory is not on the same mount point as the app";
constexpr std::string_view kAdminMoveFailed = "Failed to move the new app into place";
constexpr std::string_view kPreviousKept =
    "failed to install the update and to restore the previous app, which was left at ";
constexpr std::string_view kPreviousSuffix = " (previous version)";
constexpr std::string_view kWorkPrefix = "quorvane-desktop-updater";
constexpr std::string_view kPkexec = "/usr/bin/pkexec";

base::Error os_error(int err) { return base::Error{std::strerror(err)}; }

bool permission_denied(int err) { return err == EACCES || err == EPERM; }

bool exists_no_follow(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

base::Result<fs::path> make_unique_dir(const fs::path& parent, std::string_view suffix) {
    std::string tmpl = (parent / (std::string(kWorkPrefix) + std::string(suffix))).string() + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return std::unexpected(os_error(errno));
    return fs::path(tmpl);
}

// Runs a program and waits for it; its exit status, or -1 when it could not start.
int run_and_wait(const std::vector<std::string>& argv, bool search_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = search_path ? ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ)
                               : ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

int exchange_paths(const fs::path& a, const fs::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// The move-aside-and-replace of the privileged step, as one shell command.
std::string linux_admin_command(const AdminMove& move) {
    const std::string e = macos::shell_quote(move.extracted.string()), b = macos::shell_quote(move.bundle.string()),
                      k = macos::shell_quote(move.backup.string());
    return "mv -f " + b + " " + k + " || exit 1; if ! mv -f " + e + " " + b + "; then mv -f " + k + " " + b +
           "; exit 1; fi; rm -rf " + k;
}

base::Result<void> pkexec_move(const AdminMove& move) {
    if (::access(std::string(kPkexec).c_str(), X_OK) != 0) return base::fail(std::string(kAdminMoveFailed));
    if (run_and_wait({std::string(kPkexec), "/bin/sh", "-c", linux_admin_command(move)}, false) != 0)
        return base::fail(std::string(kAdminMoveFailed));
    return {};
}

struct WorkDirs {
    fs::path backup_dir;
    fs::path extracted;
    void remove() const {
        std::error_code ec;
        fs::remove_all(backup_dir, ec);
        fs::remove_all(extracted, ec);
    }
};

// After a failed move: keep the previous version if it would otherwise be lost.
base::Error keep_previous(const fs::path& bundle, const fs::path& backup, const WorkDirs& dirs, base::Error error) {
    std::error_code ec;
    if (exists_no_follow(bundle) || !exists_no_follow(backup)) {
        dirs.remove();
        return error;
    }
    const std::string name = previous_version_name(bundle);
    fs::path place = backup;
    for (const fs::path& dir : {bundle.parent_path(), home_directory()}) {
        if (dir.empty()) continue;
        const fs::path candidate = dir / name;
        if (exists_no_follow(candidate)) continue;
        if (::rename(backup.c_str(), candidate.c_str()) == 0) {
            place = candidate;
            fs::remove_all(dirs.backup_dir, ec);
            break;
        }
    }
    fs::remove_all(dirs.extracted, ec);
    return base::Error{std::string(kPreviousKept) + place.string()};
}

}  // namespace

InstallSeams default_install_seams() { return InstallSeams{exchange_paths, pkexec_move}; }

std::string previous_version_name(const fs::path& bundle) {
    const fs::path file = bundle.filename();
    std::string name = file.stem().string() + std::string(kPreviousSuffix);
    if (file.has_extension()) name += file.extension().string();
    return name;
}

base::Result<void> install(const Updater& updater, std::span<const std::byte> archive) {
    const fs::path& bundle = updater.bundle_path;
    struct stat bundle_stat;
    if (::lstat(bundle.c_str(), &bundle_stat) != 0) return std::unexpected(os_error(errno));

    // Renames only stay atomic within one file system.
    std::error_code ec;
    std::optional<fs::path> work;
    for (const fs::path& dir : {fs::temp_directory_path(ec), bundle.parent_path()}) {
        struct stat st;
        if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && st.st_dev == bundle_stat.st_dev) {
            work = dir;
            break;
        }
    }
    if (!work) return base::fail(std::string(kNotSameMount));

    WorkDirs dirs;
    QV_ASSIGN_OR_RETURN(dirs.backup_dir, make_unique_dir(*work, "_current_app"));
    auto extracted = make_unique_dir(*work, "_updated_app");
    if (!extracted) {
        dirs.remove();
        return std::unexpected(std::move(extracted.error()));
    }
    dirs.extracted = *extracted;

    if (auto unpacked = tarball::unpack_tar_gz(archive, dirs.extracted); !unpacked) {
        dirs.remove();
        return std::unexpected(std::move(unpacked.error()));
    }
    if (::chmod(dirs.extracted.c_str(), 0755) != 0) {
        const int err = errno;
        dirs.remove();
        return std::unexpected(os_error(err));
    }
    const fs::path backup = dirs.backup_dir / "current_app";

    bool needs_admin = false;
    if (const int swap = updater.seams.exchange(dirs.extracted, bundle); swap != 0) {
        if (permission_denied(swap)) {
            needs_admin = true;
        } else if (::rename(bundle.c_str(), backup.c_str()) != 0) {
            const int err = errno;
            if (!permission_denied(err)) return std::unexpected(keep_previous(bundle, backup, dirs, os_error(err)));
            needs_admin = true;
        } else if (::rename(dirs.extracted.c_str(), bundle.c_str()) != 0) {
            const int err = errno;
            (void)::rename(backup.c_str(), bundle.c_str());
            if (!permission_denied(err)) return std::unexpected(keep_previous(bundle, backup, dirs, os_error(err)));
            needs_admin = true;
        }
    }
    if (needs_admin) {
        if (auto moved = updater.seams.admin_move(AdminMove{dirs.extracted, bundle, backup}); !moved)
            return std::unexpected(keep_previous(bundle, backup, dirs, base::Error{std::string(kAdminMoveFailed)}));
    }

    (void)run_and_wait({"touch", bundle.string()}, true);
    dirs.remove();  // holds the previous version now
    return {};
}

}  // namespace updater_plugin
