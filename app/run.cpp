// The real start-up: the embedded asset table, the generated context and the
// GTK backend.
#include "app/config/assets/generated_assets.hpp"
#include "app/config/context.hpp"
#include "app/config/settings.hpp"
#include "app/startup.hpp"
#include "packages/desktop/src/updater/install.hpp"
#include "platform/backends/gtk/gtk_backend.hpp"
#include "platform/base/startup_trace.hpp"

namespace app {

int run() {
    base::trace_startup("run");
    // The condition is a compile-time constant, so a build whose setting is empty adds no
    // authority at all.
    if constexpr (!::config::settings::kUpdaterTestCa.empty()) {
        updater::trust_extra_authority(std::string(::config::settings::kUpdaterTestCa));
    }
    framework::Builder builder = configured_builder();
    const auto icon = ::app::config::assets::default_window_icon();
    framework::Icon default_icon{icon, ::app::config::assets::kIconWidth, ::app::config::assets::kIconHeight};
    // The lambda carries its own copy of the icon and runs on the context thread, while this
    // thread waits inside build_context.
    framework::Context context = build_context(
        ::app::config::assets::asset_table(),
        [default_icon](framework::assets::AssetTable table) { return ::config::make_context(table, default_icon); });
    base::trace_startup("context built");
    auto backend = framework::gtk::make_backend();
    // The backend stays owned by this frame and is only lent, so it outlives the run; the builder
    // and the context are given away.
    return launch(std::move(builder), std::move(context), *backend);
}

}  // namespace app
