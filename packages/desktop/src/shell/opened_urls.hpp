// Opened URLs of the application's scheme and second launches: both bring the
// main window forward; opened URLs also reach the page as an event.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/app.hpp"

namespace shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kOpenUrlEvent = "vantorell-desktop://open-url";

// Subscribes the opened-URL listener, which keeps its own application handle.
void forward_opened_urls(const framework::AppHandle& app);

// The listener's body for one notification payload (JSON text).
void forward(const framework::AppHandle& app, std::string_view payload);

// The single-instance plug-in's callback: focuses the main window; the second
// launch's arguments and working directory are not used.
void second_launch(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace shell
