// Expansion of composed identifiers ("core:default", "shell:allow-open") into
// the command keys they allow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/framework/acl/model.hpp"

namespace framework::acl {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The plug-in a manifest belongs to: "core:NAME" to NAME, "core" to none, any
// other key to itself.
[[nodiscard]] std::optional<std::string_view> plugin_of(std::string_view manifest_key);

// "plugin:" + plugin + "|" + command.
[[nodiscard]] std::string command_key(std::string_view plugin, std::string_view command);

// The command keys allowed by the permission or set that `composed` names, in
// the order met (sets expand their members in order, recursively). Fails on an
// identifier without a colon, an unknown manifest or identifier, a permission
// of a manifest without plug-in, or a set that contains itself.
[[nodiscard]] base::Result<std::vector<std::string>> expand(const Catalogue& catalogue,
                                                            std::string_view composed);

}  // namespace framework::acl
