// The URL opener: opens web, mail and telephone addresses with the desktop's
// default handler, and its link script sends the page's target="_blank"
// links there instead of into a second window.
#pragma once

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/framework/app.hpp"

namespace plugins::shell {

inline constexpr std::string_view kOnlyOpensAddresses =
    "the URL opener only opens http, https, mailto and tel addresses";

// The plug-in "shell" with its command `open` (argument `path`).
framework::Plugin plugin();

// The address as it will be opened, or the refusal for anything that is not
// an http, https, mailto or tel URL.
base::Result<std::string> openable_address(std::string_view path);

}  // namespace plugins::shell
