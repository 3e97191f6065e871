// The single-instance plug-in: a second launch of the program ends at once
// and the running instance's callback is called on a runtime worker with the
// second launch's arguments and working directory. The uniqueness itself is
// the backend's (a per-user D-Bus name on Linux).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace plugins::single_instance {

using Callback = std::function<void(const framework::AppHandle&, std::vector<std::string> args, std::string cwd)>;

framework::Plugin plugin(Callback on_second_launch);

}  // namespace plugins::single_instance
