// The context constructor: the application context fixed at build time, made
// once at every start on the context thread.
#pragma once

#include "platform/framework/config.hpp"

namespace config {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kVersion = "0.1.5532";
inline constexpr std::string_view kIdentifier = "com.vantorell.quorvane.desktop";

// Fails only if one of the fixed parses fails, with the parse error and the
// place in this program where the result was required.
base::Result<framework::Context> make_context(framework::assets::AssetTable assets,
                                              framework::Icon default_window_icon);

// The pieces, in the order the constructor makes them.
framework::WindowConfig main_window();
framework::Csp content_security_policy();
std::map<std::string, framework::Json> plugin_settings();

}  // namespace config
