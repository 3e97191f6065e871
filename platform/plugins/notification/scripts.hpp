// The notification plug-in's page script, embedded from notification.js.
#pragma once

#include <string_view>

namespace plugins::notification::js {

extern const std::string_view kNotification;

}  // namespace plugins::notification::js
