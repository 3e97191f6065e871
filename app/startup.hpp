// Start-up: the configured builder with the shell's router and setup hook, the
// application context built on a thread of its own, and the framework's run.
// Every failure of start-up ends the process with exit status 101.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/framework/app.hpp"
#include "platform/framework/backend.hpp"

namespace app {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr int kStartupFailure = 101;

using ContextConstructor = std::function<base::Result<framework::Context>(framework::assets::AssetTable)>;

// Builds the context on the context thread while the calling thread waits.
// Ends the process with 101 when the thread cannot be made or the
// constructor fails.
framework::Context build_context(framework::assets::AssetTable table, ContextConstructor constructor,
                                 std::size_t stack_size = kContextStackSize);

// The builder of the shell with its router and setup hook installed.
framework::Builder configured_builder();

// Runs the application; ends the process with 101 when the run fails.
int launch(framework::Builder builder, framework::Context context, framework::Backend& backend);

// The whole start-up with the real context and backend.
int run();

}  // namespace app
