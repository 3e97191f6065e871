// The values and command texts of the macOS build, kept as data and pure
// functions so that a macOS backend uses them unchanged. A Linux build runs
// none of them: it asks for its own platform (release.hpp) and replaces its
// own program directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/plugins/updater/release.hpp"

namespace updater_plugin::macos {

inline constexpr std::string_view kTarget = "darwin";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "app";
inline constexpr PlatformValues kValues{kTarget, kArch, kBundleType};
inline constexpr std::string_view kOsascript = "/usr/bin/osascript";
inline constexpr std::string_view kOpen = "/usr/bin/open";

// The installed bundle: the executable's directory, or two levels above it
// inside a "Contents/MacOS" layout (the ".app" bundle).
[[nodiscard]] base::Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable);

// The JavaScript-for-Automation program that swaps its two arguments with
// renamex_np(RENAME_SWAP) and answers "swapped" or "failed".
std::string_view swap_script();

// A POSIX shell word in single quotes; invalid UTF-8 becomes U+FFFD and every
// "'" is written as '\''.
std::string shell_quote(std::string_view text);

// An AppleScript string literal: backslashes doubled, double quotes escaped.
std::string applescript_string(std::string_view text);

// The privileged shell command: swap through osascript, or move the bundle
// aside, move the new one in and put the old one back when that fails.
std::string admin_shell_command(const std::filesystem::path& extracted, const std::filesystem::path& bundle,
                                const std::filesystem::path& backup);

// "do shell script " + literal + " with administrator privileges".
std::string admin_applescript(std::string_view shell_command);

}  // namespace updater_plugin::macos
