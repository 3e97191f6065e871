#include "platform/plugins/updater/plugin.hpp"

#include "platform/plugins/updater/updater.hpp"

namespace plugins::updater {

framework::Plugin plugin() {
    return framework::PluginBuilder("updater")
        .setup([](const framework::AppHandle&, const framework::Json& settings) -> base::Result<void> {
            // Refuses, among others, an endpoint that is not https.
            QV_TRY(updater_plugin::read_settings(settings));
            return {};
        })
        .build();
}

}  // namespace plugins::updater
