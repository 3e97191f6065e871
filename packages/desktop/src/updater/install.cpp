#include "packages/desktop/src/updater/install.hpp"

#include <mutex>
#include <optional>

#include "packages/desktop/src/updater/relaunch.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace updater {

namespace {

std::mutex extra_authority_mutex;
std::optional<std::string> extra_authority;

updater_plugin::Options plugin_options() {
    updater_plugin::Options options;
    std::lock_guard lock(extra_authority_mutex);
    options.extra_ca_file = extra_authority;
    return options;
}

}  // namespace

void trust_extra_authority(std::string ca_file) {
    std::lock_guard lock(extra_authority_mutex);
    extra_authority = std::move(ca_file);
}

runtime::Task<base::Result<void>> install_latest(framework::AppHandle app) {
    auto& rt = app.runtime();
    const auto it = app.config().plugins.find("updater");
    const framework::Json settings_json = it == app.config().plugins.end() ? framework::Json() : it->second;
    const semver::Version current = app.package_info().version;
    const std::string exe = app.current_exe();

    // Every step blocks on the network or the disk, so each runs on the
    // blocking pool while this task is suspended.
    auto made = co_await runtime::spawn_blocking(rt, [&]() -> base::Result<updater_plugin::Updater> {
        QV_ASSIGN_OR_RETURN(auto settings, updater_plugin::read_settings(settings_json));
        QV_ASSIGN_OR_RETURN(auto u, updater_plugin::make_updater(settings, current, exe, plugin_options()));
        // Only now, with the installation known to be one: what a killed attempt left goes first.
        updater_plugin::remove_stale_work(u);
        return u;
    });
    if (!made) co_return std::unexpected(made.error());
    const updater_plugin::Updater& u = *made;

    auto update = co_await runtime::spawn_blocking(rt, [&] { return updater_plugin::check(u); });
    if (!update) co_return std::unexpected(update.error());
    if (!*update) co_return base::Result<void>{};  // nothing newer

    auto archive = co_await runtime::spawn_blocking(rt, [&] { return updater_plugin::download(u, **update); });
    if (!archive) co_return std::unexpected(archive.error());

    auto installed = co_await runtime::spawn_blocking(rt, [&] { return updater_plugin::install(u, *archive); });
    if (!installed) co_return std::unexpected(installed.error());

    if (auto r = relaunch_after_exit(app); !r) co_return std::unexpected(r.error());
    app.exit(0);
    // The exit is on its way; this attempt, and the install lock its caller
    // holds, end with the process.
    co_await runtime::pending_forever();
    co_return base::Result<void>{};
}

}  // namespace updater
