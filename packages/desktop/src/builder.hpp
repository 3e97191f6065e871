// The desktop shell's two entry points besides its command router.
#pragma once

#include "platform/framework/app.hpp"

namespace desktop {

// The framework's default builder with the shell's seven plug-ins in order.
framework::Builder builder();

// The setup hook's body: title, opened URLs, launch-time update, reveal.
// Cannot fail: each failure is one line on standard error.
void setup(const framework::AppHandle& app);

}  // namespace desktop
