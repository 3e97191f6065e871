// The pure half of an update check: endpoint templates, the release
// description, the choice of platform entry, the version rules. No I/O here,
// so every rule is testable as a table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"
#include "platform/semver/semver.hpp"

namespace updater_plugin {

inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";

// What a request names and which platform entry it takes: `{{target}}`,
// `{{arch}}` and `{{bundle_type}}` (the installer name).
struct PlatformValues {
    std::string_view target;
    std::string_view arch;
    std::string_view installer;
};

#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kBuildArch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildArch = "riscv64";
#else
#error "no update architecture name for this processor"
#endif

// This build: a directory installed by `cmake --install` ("dir") on Linux.
inline constexpr PlatformValues kLinux{"linux", kBuildArch, "dir"};

// `{{current_version}}` as it goes into a URL: controls, DEL, "+" and non-ASCII bytes become %XX.
std::string percent_encode_version(std::string_view version);

// Replaces the template variables, first as the URL parser leaves them
// ("%7B%7Btarget%7D%7D"), then as written ("{{target}}").
std::string render_endpoint(std::string_view endpoint, std::string_view current_version,
                            const PlatformValues& platform = kLinux);

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Release {
    std::string version_text;  // without leading "v"
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PlatformEntry>> platforms;  // per-platform form
    std::optional<PlatformEntry> flat;                              // flat form
    nlohmann::json raw;
};

// Reads the endpoint's JSON answer, which it keeps (moved, never copied);
// fails with the description's texts.
[[nodiscard]] base::Result<Release> parse_release(nlohmann::json value);

// RFC 3339 date-time; fails with a short reason.
[[nodiscard]] base::Result<void> check_rfc3339(std::string_view text);

// The platform keys looked up, in order: target-arch-installer, then target-arch
// ("linux-x86_64-dir", "linux-x86_64"; on macOS "darwin-x86_64-app", "darwin-x86_64").
std::vector<std::string> platform_keys(const PlatformValues& platform = kLinux);

// The entry for this build and the key it was found under, or the fallback-platforms message.
[[nodiscard]] base::Result<std::pair<std::string, PlatformEntry>> choose_platform(
    const Release& release, const PlatformValues& platform = kLinux);

std::string fallback_platforms_message(const std::vector<std::string>& keys);

// A release is newer only when it ranks above the current version, build metadata breaking ties.
bool is_newer(const semver::Version& release, const semver::Version& current);

// The first "version:" field of the trusted comment must name the announced version.
[[nodiscard]] base::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced);

// Drops every leading "v".
std::string_view strip_v(std::string_view text);

}  // namespace updater_plugin
