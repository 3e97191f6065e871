// Desktop notifications: the page's standard Notification interface, backed
// by the desktop's notification service through the running GApplication.
#pragma once

#include "platform/framework/app.hpp"

namespace plugins::notification {

// The plug-in "notification": is_permission_granted (true),
// request_permission ("granted") and notify (argument `options`), with the
// page script that puts a Notification shim in front of them.
framework::Plugin plugin();

}  // namespace plugins::notification
