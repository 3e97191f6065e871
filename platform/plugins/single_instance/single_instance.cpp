/*
 * Wraps the caller's callback in a plug-in, moving it into the builder's second-instance hook.
 */
#include "platform/plugins/single_instance/single_instance.hpp"

namespace plugins::single_instance {

framework::Plugin plugin(Callback on_second_launch) {
    return framework::PluginBuilder("single-instance").on_second_instance(std::move(on_second_launch)).build();
}

}  // namespace plugins::single_instance
