// The URL-scheme plug-in: reports each batch of URLs that the desktop opened
// with the program as the application event "deep-link://new-url", whose
// payload is the JSON array of the URL texts in the order they came.
//
// On Linux the scheme is registered by the desktop entry that the install step
// writes (x-scheme-handler/<scheme>); the desktop then starts the program with
// the URL, and the backend hands it to the running instance as an Opened run
// event.
#pragma once

#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace plugins::deep_link {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

framework::Plugin plugin();

// The schemes of the plug-in's settings: {"desktop": {"schemes": [...]}}.
base::Result<std::vector<std::string>> schemes(const framework::Json& settings);

}  // namespace plugins::deep_link
