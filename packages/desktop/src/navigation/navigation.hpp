// The navigation filter: the window and its frames show the application and
// the outside origins that the policy's frame sources name, nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app.hpp"
#include "platform/url/url.hpp"

namespace navigation {

// The "window-navigation" plug-in, whose only hook is stays_in_window.
framework::Plugin plugin();

// Whether `webview` may load `target`. Reads the configuration on every call;
// writes one line for every refusal.
bool stays_in_window(const framework::Webview& webview, const url::Url& target);

// The sources of one directive of a policy map, split at single spaces.
std::vector<std::string> directive_sources(const framework::SecurityConfig& security, std::string_view directive);

// Trims the Unicode White_Space characters from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace navigation
