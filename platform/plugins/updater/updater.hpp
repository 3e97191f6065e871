// The update plug-in's machinery: settings, the check against the release
// endpoints, the download with signature verification, and the installation
// over the installed program's directory. It knows nothing of the window
// toolkit or of the framework; every call blocks, so the shell runs them on
// the runtime's blocking pool. One attempt at a time: the callers serialise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "platform/http/http.hpp"
#include "platform/plugins/updater/release.hpp"
#include "platform/semver/semver.hpp"

namespace updater_plugin {

inline constexpr std::string_view kPackageName = "quorvane-desktop-updater";
inline constexpr std::string_view kPackageVersion = "0.1.0";

// "quorvane-desktop-updater/0.1.0"
std::string user_agent();

// The file that marks a directory as an installation of the application:
// `cmake --install` writes it beside the program, and a release archive,
// packed from an installed tree, carries it. An update replaces only a
// directory that holds it, and only with a tree that holds it again.
inline constexpr std::string_view kInstallMarker = "quorvane-desktop.installation";

// Release descriptions are a few kilobytes; a longer answer is refused
// before it is held or parsed.
inline constexpr std::size_t kMaxDescriptionBytes = std::size_t{1} << 20;

struct Settings {
    std::vector<std::string> endpoints;  // parsed URL texts, https only
    std::string pubkey;                  // Base64 of a minisign public key file
};

// Reads the plug-in's JSON value: {"endpoints": [...], "pubkey": "..."}.
[[nodiscard]] base::Result<Settings> read_settings(const nlohmann::json& value);

// What the administrator step is asked to do: put `extracted` in the place of
// `bundle`, with `backup` as the spare name for the previous one.
struct AdminMove {
    std::filesystem::path extracted;
    std::filesystem::path bundle;
    std::filesystem::path backup;
};

// The install's contact with the operating system where tests need to steer it.
struct InstallSeams {
    using Move = std::function<int(const std::filesystem::path&, const std::filesystem::path&)>;
    // Atomic exchange of two paths (renameat2 with RENAME_EXCHANGE): 0 or an errno value.
    Move exchange;
    // rename(2): 0 or an errno value.
    Move rename;
    // The move with administrator rights (pkexec where installed).
    std::function<base::Result<void>(const AdminMove&)> admin_move;
};

InstallSeams default_install_seams();

struct Options {
    std::optional<std::string> extra_ca_file;  // test builds only
    InstallSeams seams = default_install_seams();
};

struct Updater {
    Settings settings;
    semver::Version current_version;
    std::filesystem::path bundle_path;  // the installed program's directory
    std::filesystem::path program;      // the executable, relative to bundle_path
    PlatformValues platform = kLinux;
    http::ClientSettings client;
    InstallSeams seams;
};

// A fresh updater for one attempt. `executable` is the running program's real
// path; its directory is the installation, which must carry kInstallMarker.
[[nodiscard]] base::Result<Updater> make_updater(const Settings& settings, const semver::Version& current_version,
                                                 const std::filesystem::path& executable, Options options = {});

// Removes the work directories that an earlier attempt, killed on the way,
// left: this program's names, this user's, and not locked by a live attempt.
void remove_stale_work(const Updater& updater);

struct Update {
    std::string current_version;
    std::string version;  // as announced, without leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string platform_key;
    std::string download_url;
    std::string signature;  // Base64 of the signature file
    nlohmann::json raw;     // the release description as received, moved
};

// Asks the endpoints in order; nothing when no newer release is offered.
[[nodiscard]] base::Result<std::optional<Update>> check(const Updater& updater);

using Progress = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;

// Downloads the archive into one buffer and verifies its signature.
[[nodiscard]] base::Result<std::vector<std::byte>> download(const Updater& updater, const Update& update,
                                                            const Progress& on_progress = {},
                                                            const std::function<void()>& on_done = {});

// Minisign verification of `data` against the Base64 key and signature texts,
// and the signed-version rule against `announced_version`.
[[nodiscard]] base::Result<void> verify(std::span<const std::byte> data, std::string_view pubkey_base64,
                                        std::string_view signature_base64, std::string_view announced_version);

// Replaces the installed directory with the archive's contents; the previous
// version stays in place, or under the name the error gives, on failure. The
// new tree must hold the program at its current place and the marker.
[[nodiscard]] base::Result<void> install(const Updater& updater, std::span<const std::byte> archive);

// The name under which a previous version is kept when it cannot be put back:
// "Name (previous version).ext".
std::string previous_version_name(const std::filesystem::path& bundle);

}  // namespace updater_plugin
