// The URL opener's page script, embedded from link.js at build time.
#pragma once

#include <string_view>

namespace plugins::shell::js {

extern const std::string_view kLink;

}  // namespace plugins::shell::js
