// The command router: claims the shell's four command names, byte for byte,
// and passes every other invocation to the application's own handler.
#pragma once

#include <array>
#include <string_view>

#include "platform/framework/app.hpp"

namespace shell {

inline constexpr std::string_view kSecureStorageRead = "secure_storage_read";
inline constexpr std::string_view kSecureStorageWrite = "secure_storage_write";
inline constexpr std::string_view kSecureStorageDelete = "secure_storage_delete";
inline constexpr std::string_view kDesktopUpdateInstall = "desktop_update_install";

// Takes the application's own command handler and returns the router.
framework::InvokeHandler invoke_handler(framework::InvokeHandler own);

// The shell's command table as a router of its own: starts the named command's
// task, drops its handle and reports handled; declines any other name.
bool drosk_handler(const framework::AppHandle& app, framework::Invocation& invocation);

}  // namespace shell
