/*
 * Puts the desktop program together by adding its plug-ins to a default framework builder, which
 * is returned unbuilt so that the caller can go on configuring it.
 */
#include "packages/desktop/src/builder.hpp"

#include "packages/desktop/src/navigation/navigation.hpp"
#include "packages/desktop/src/shell/opened_urls.hpp"
#include "packages/desktop/src/window/window.hpp"
#include "platform/plugins/deep_link/deep_link.hpp"
#include "platform/plugins/notification/notification.hpp"
#include "platform/plugins/shell/shell.hpp"
#include "platform/plugins/single_instance/single_instance.hpp"
#include "platform/plugins/updater/plugin.hpp"

namespace desktop {

framework::Builder builder() {
    auto b = framework::Builder::default_builder();
    // The one plug-in given a callback here: shell::second_launch ties it to the desktop shell.
    b.plugin(plugins::single_instance::plugin(shell::second_launch));
    b.plugin(plugins::deep_link::plugin());
    b.plugin(plugins::shell::plugin());
    b.plugin(plugins::notification::plugin());
    b.plugin(plugins::updater::plugin());
    b.plugin(window::plugin());
    b.plugin(navigation::plugin());
    return b;
}

}  // namespace desktop
