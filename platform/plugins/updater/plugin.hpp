// The update plug-in as the framework registers it: it reads and checks its
// settings when it is initialised; the shell's updater module drives the
// machinery of updater.hpp for each attempt.
#pragma once

#include "platform/framework/app.hpp"

namespace plugins::updater {

framework::Plugin plugin();

}  // namespace plugins::updater
