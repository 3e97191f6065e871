// The real windowing backend: a GLib application on the main thread's loop,
// GTK 3 windows each holding a WebKitGTK 4.1 web view.
//
// Single instance: the application registers its identifier on the session
// bus, so a second launch hands its command line to the running instance and
// ends. A second launch whose arguments are all URLs of the schemes in the
// deep-link settings becomes one Opened run event; any other becomes
// Host::launched_again. Without a reachable session bus uniqueness fails
// silently and every launch runs as its own primary instance.
#pragma once

#include <memory>

#include "platform/framework/backend.hpp"

namespace framework::gtk {

std::unique_ptr<Backend> make_backend();

}  // namespace framework::gtk
