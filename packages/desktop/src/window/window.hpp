// The main window's life cycle: revealed once it is maximized, brought forward
// on reopen, second launch and opened URLs. The module never hides, closes,
// resizes or un-maximizes the window.
#pragma once

#include <string_view>

#include "platform/framework/app.hpp"

namespace window {

inline constexpr std::string_view kMainLabel = "main";

// Maximizes the main window and shows it exactly once (see reveal_once_maximized).
void open(const framework::AppHandle& app);
// Registers the Resized handler, asks for maximize, and shows the window when it
// reports itself maximized, on the first Resized event while maximized, or after
// a 400 ms fallback that shows it and asks for maximize again.
void reveal_once_maximized(const framework::Window& window, std::string_view product);

// Each request reports its own failure on standard error and returns.
void show(const framework::Window& window, std::string_view product);
void maximize(const framework::Window& window, std::string_view product);
// Unminimize, show, focus; safe from any thread.
void focus(const framework::AppHandle& app);

// The "main-window" plug-in: focuses the main window on Reopen.
framework::Plugin plugin();

}  // namespace window
