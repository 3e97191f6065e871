/*
 * Start-up work done with the application handle: title the main window, subscribe to opened URLs,
 * start an update attempt, then open the window.
 */
#include "packages/desktop/src/builder.hpp"
#include "packages/desktop/src/shell/diagnostics.hpp"
#include "packages/desktop/src/shell/opened_urls.hpp"
#include "packages/desktop/src/updater/triggers.hpp"
#include "packages/desktop/src/window/window.hpp"

namespace desktop {

namespace {
constexpr std::string_view kTitleSkipped = "window title skipped: ";
}

void setup(const framework::AppHandle& app) {
    const std::string& product = app.package_info().name;
    if (auto main = app.get_window(window::kMainLabel)) {
        if (auto r = main->set_title(product); !r) shell::report(product, kTitleSkipped, r.error().text);
    }
    // Must precede window::open, so that a URL arriving while the window opens already finds its
    // listener.
    shell::forward_opened_urls(app);
    (void)updater::install_on_launch(app);  // never waited for
    window::open(app);
}

}  // namespace desktop
