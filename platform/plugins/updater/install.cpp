// Installation on Linux: the new tree is unpacked next to the installed
// directory (same file system, so renames are atomic), checked, swapped in
// with renameat2(RENAME_EXCHANGE), and the previous tree is removed only once
// the new one is in place.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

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
constexpr std::string_view kBackupSuffix = "_current_app";
constexpr std::string_view kExtractSuffix = "_updated_app";
constexpr std::size_t kRandomChars = 6;  // mkdtemp's XXXXXX
constexpr std::string_view kPkexec = "/usr/bin/pkexec";

base::Error os_error(int err) { return base::Error{std::strerror(err)}; }

bool permission_denied(int err) { return err == EACCES || err == EPERM; }

bool exists_no_follow(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

bool same_inode(int fd, const fs::path& p) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::lstat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A work directory, locked for as long as its attempt lives: a later attempt
// removes only the ones whose lock is gone with the process that held it.
class WorkDir {
public:
    WorkDir() = default;
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    ~WorkDir() { remove(); }

    base::Result<void> create(const fs::path& parent, std::string_view suffix) {
        std::string tmpl = (parent / (std::string(kWorkPrefix) + std::string(suffix))).string() + "XXXXXX";
        if (!::mkdtemp(tmpl.data())) return std::unexpected(os_error(errno));
        fd_ = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = fd_ < 0 ? errno : 0;
        if (!err && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) err = errno;
        // Another attempt's clean-up may have taken it between mkdtemp and the lock.
        if (!err && !same_inode(fd_, tmpl)) err = ENOENT;
        if (err) {
            if (fd_ >= 0 && same_inode(fd_, tmpl)) ::rmdir(tmpl.c_str());
            keep();
            return std::unexpected(os_error(err));
        }
        path_ = tmpl;
        return {};
    }
    const fs::path& path() const { return path_; }
    // Removes the directory with all it holds, then drops the lock.
    void remove() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
            path_.clear();
        }
        keep();
    }
    // Leaves the directory where it is and drops the lock.
    void keep() {
        path_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

bool is_work_name(std::string_view name) {
    for (std::string_view suffix : {kBackupSuffix, kExtractSuffix}) {
        const std::size_t prefix = kWorkPrefix.size() + suffix.size();
        if (name.size() == prefix + kRandomChars && name.starts_with(kWorkPrefix) &&
            name.substr(kWorkPrefix.size(), suffix.size()) == suffix)
            return true;
    }
    return false;
}

// A backup directory that holds "current_app" is left alone: an attempt
// killed between the two renames of a replacement left the only copy of the
// previous version there, and a failed restore may name it as the place.
void remove_stale_in(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_work_name(it->path().filename().string())) stale.push_back(it->path());
    for (const fs::path& p : stale) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (exists_no_follow(p / "current_app")) continue;
        const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A live attempt holds its lock: its directories are not stale.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_inode(fd, p)) fs::remove_all(p, ec);
        ::close(fd);
    }
}

// The places for work directories, in order: the user's temporary directory,
// then the installation's parent. Renames are atomic only within one file
// system, so a place on another device is left out.
std::vector<fs::path> work_places(const fs::path& bundle) {
    std::vector<fs::path> places;
    struct stat bundle_stat;
    if (::lstat(bundle.c_str(), &bundle_stat) != 0) return places;
    std::error_code ec;
    for (const fs::path& dir : {fs::temp_directory_path(ec), bundle.parent_path()}) {
        struct stat st;
        if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || st.st_dev != bundle_stat.st_dev) continue;
        if (std::find(places.begin(), places.end(), dir) == places.end()) places.push_back(dir);
    }
    return places;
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

int rename_path(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
    WorkDir backup_dir;
    WorkDir extracted;
    void remove() {
        backup_dir.remove();
        extracted.remove();
    }
};

// The new tree must be an installation of the program: the program at its
// current place and the marker, each a regular file.
base::Result<void> check_new_tree(const Updater& updater, const fs::path& tree) {
    struct stat st;
    const fs::path program = tree / updater.program;
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
        return base::fail("the update's archive does not hold the program at `" + updater.program.string() +
                          "`; the installation is left as it was");
    const fs::path marker = tree / kInstallMarker;
    if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return base::fail("the update's archive does not hold the installation marker `" + std::string(kInstallMarker) +
                          "`; the installation is left as it was");
    return {};
}

// After a failed move: keep the previous version if it would otherwise be lost.
base::Error keep_previous(const fs::path& bundle, const fs::path& backup, WorkDirs& dirs, base::Error error) {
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
            dirs.backup_dir.remove();
            break;
        }
    }
    dirs.extracted.remove();
    if (place == backup) dirs.backup_dir.keep();
    return base::Error{std::string(kPreviousKept) + place.string()};
}

// One try with the work directories in `place`; nothing when a rename there
// crosses a mount, as it does on a bind mount of the same file system, whose
// device test passes: the next place is tried then.
std::optional<base::Result<void>> install_from(const Updater& updater, const fs::path& place,
                                               std::span<const std::byte> archive) {
    const fs::path& bundle = updater.bundle_path;
    WorkDirs dirs;
    QV_TRY(dirs.backup_dir.create(place, kBackupSuffix));
    QV_TRY(dirs.extracted.create(place, kExtractSuffix));
    const fs::path extracted = dirs.extracted.path();
    QV_TRY(tarball::unpack_tar_gz(archive, extracted));
    QV_TRY(check_new_tree(updater, extracted));
    if (::chmod(extracted.c_str(), 0755) != 0) return std::unexpected(os_error(errno));
    const fs::path backup = dirs.backup_dir.path() / "current_app";

    bool needs_admin = false;
    if (const int swap = updater.seams.exchange(extracted, bundle); swap == EXDEV) {
        return std::nullopt;
    } else if (swap != 0) {
        if (permission_denied(swap)) {
            needs_admin = true;
        } else if (const int aside = updater.seams.rename(bundle, backup); aside == EXDEV) {
            return std::nullopt;
        } else if (aside != 0) {
            if (!permission_denied(aside)) return std::unexpected(keep_previous(bundle, backup, dirs, os_error(aside)));
            needs_admin = true;
        } else if (const int in = updater.seams.rename(extracted, bundle); in != 0) {
            (void)updater.seams.rename(backup, bundle);
            if (!permission_denied(in)) return std::unexpected(keep_previous(bundle, backup, dirs, os_error(in)));
            needs_admin = true;
        }
    }
    if (needs_admin) {
        if (auto moved = updater.seams.admin_move(AdminMove{extracted, bundle, backup}); !moved)
            return std::unexpected(keep_previous(bundle, backup, dirs, base::Error{std::string(kAdminMoveFailed)}));
    }

    (void)run_and_wait({"touch", bundle.string()}, true);
    return base::Result<void>{};  // the work directories, the previous version among them, go now
}

}  // namespace

InstallSeams default_install_seams() { return InstallSeams{exchange_paths, rename_path, pkexec_move}; }

std::string previous_version_name(const fs::path& bundle) {
    const fs::path file = bundle.filename();
    std::string name = file.stem().string() + std::string(kPreviousSuffix);
    if (file.has_extension()) name += file.extension().string();
    return name;
}

void remove_stale_work(const Updater& updater) {
    for (const fs::path& place : work_places(updater.bundle_path)) remove_stale_in(place);
}

base::Result<void> install(const Updater& updater, std::span<const std::byte> archive) {
    const fs::path& bundle = updater.bundle_path;
    struct stat bundle_stat;
    if (::lstat(bundle.c_str(), &bundle_stat) != 0) return std::unexpected(os_error(errno));
    for (const fs::path& place : work_places(bundle))
        if (auto done = install_from(updater, place, archive)) return std::move(*done);
    return base::fail(std::string(kNotSameMount));
}

}  // namespace updater_plugin
