#pragma once

#include <string>
#include <string_view>

namespace updater_plugin {

bool is_valid_utf8(std::string_view text);

// Invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace updater_plugin
