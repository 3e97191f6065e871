/*
 * Runs one update attempt at a time: the launch path spawns a task and reports failure on standard
 * error, while the page's command hands the outcome back. Both take the same lock before calling
 * the attempt, so a later caller waits its turn.
 */
#include "packages/desktop/src/updater/triggers.hpp"

#include "platform/base/diagnostics.hpp"

namespace updater {

constinit runtime::AsyncMutex INSTALL;

namespace {

constexpr std::string_view kUpdateSkipped = "-updater] update skipped: ";

runtime::Task<void> launch_attempt(framework::AppHandle app, Attempt attempt) {
    auto guard = co_await INSTALL.lock();
    auto outcome = co_await attempt(app);
    // Written while the lock is still held.
    if (!outcome) base::write_line("[" + app.package_info().name + std::string(kUpdateSkipped) + outcome.error().text);
}

}  // namespace

runtime::TaskHandle install_on_launch(framework::AppHandle app, Attempt attempt) {
    auto& rt = app.runtime();
    return runtime::spawn(rt, launch_attempt(std::move(app), std::move(attempt)));
}

runtime::Task<base::Result<framework::Json>> desktop_update_install(framework::AppHandle app, Attempt attempt) {
    // Declared outside the block so that the result survives the guard, whose destructor releases
    // the lock.
    base::Result<void> outcome;
    {
        auto guard = co_await INSTALL.lock();
        outcome = co_await attempt(app);
    }
    // The lock is free again before the answer leaves.
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return framework::Json(std::string(kUpToDate));
}

}  // namespace updater
