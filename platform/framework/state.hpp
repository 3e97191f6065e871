// The framework's internal state behind AppHandle and Window. Not for plug-ins.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"
#include "platform/framework/backend.hpp"

namespace framework {

struct WindowState {
    std::string label;
    std::unique_ptr<WindowBackend> backend;
    std::mutex mutex;  // guards handlers
    std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>> handlers;
};

struct Listener {
    EventId id = 0;
    std::string event;
    // Native listeners get every emission of their event; page listeners only
    // those meant for their web view.
    std::function<void(const Event&)> native;
    std::string webview;
    std::uint64_t page_handler = 0;
};

struct AppState {
    Context context;
    Backend* backend = nullptr;
    // Lives until the process ends: tasks may hold handles to the app and stay
    // suspended for good (an installed update), so nothing may wait for them.
    runtime::Runtime* runtime = nullptr;
    std::vector<Plugin> plugins;  // registered ones, then the built-in ones
    InvokeHandler invoke_handler;
    SetupHook setup;
    std::string current_exe;

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;

    std::mutex listeners_mutex;
    std::vector<Listener> listeners;
    EventId next_listener = 1;

    std::mutex authority_mutex;
};

// The framework's own plug-ins: app, event and window.
std::vector<Plugin> builtin_plugins();

// The process-wide runtime that every application shares.
runtime::Runtime& shared_runtime();

// Makes the state that run() and tests share; `backend` must outlive it.
std::shared_ptr<AppState> make_state(Builder builder, Context context, Backend& backend);
// The host a backend calls back into.
std::unique_ptr<Host> make_host(std::shared_ptr<AppState> state);

// "Command <name> not found", the answer for names nobody handles.
std::string not_found_text(std::string_view command);

}  // namespace framework
