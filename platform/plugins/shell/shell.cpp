/*
 * Takes an address from the page, checks it against a short list of schemes and launches the
 * desktop's handler for it on the default main context. The check runs first, in the command
 * handler, so a refused address never reaches the loop; the reply is settled there or in the
 * launch job.
 */
#include "platform/plugins/shell/shell.hpp"

#include <gio/gio.h>

#include <array>
#include <memory>

#include "platform/plugins/shell/scripts.hpp"
#include "platform/url/url.hpp"

namespace plugins::shell {

namespace {

// The page script calls "plugin:shell|open", so this name and the command's name must stay in step
// with it.
constexpr std::string_view kName = "shell";
constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};

struct OpenJob {
    std::string address;
    std::shared_ptr<framework::Reply> reply;
};

// On the loop thread (the default main context), where GIO's launch context
// belongs.
gboolean launch(gpointer data) {
    auto* job = static_cast<OpenJob*>(data);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(job->address.c_str(), nullptr, &error)) {
        job->reply->resolve(nullptr);
    } else {
        job->reply->reject(error ? error->message : "the address could not be opened");
        g_clear_error(&error);
    }
    return G_SOURCE_REMOVE;
}

void open(const framework::AppHandle&, framework::Invocation& inv) {
    auto path = framework::arg<std::string>(inv, "path");
    if (!path) return inv.reply->reject(path.error().text);
    auto address = openable_address(*path);
    if (!address) return inv.reply->reject(address.error().text);
    // The job keeps its own share of the reply until launch has settled it; GLib then calls the
    // deleter.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, launch, new OpenJob{std::move(*address), inv.reply},
                               [](gpointer p) { delete static_cast<OpenJob*>(p); });
}

}  // namespace

base::Result<std::string> openable_address(std::string_view path) {
    auto parsed = url::Url::parse(path);
    if (!parsed) return base::fail(std::string(kOnlyOpensAddresses));
    for (auto scheme : kOpenableSchemes) {
        if (parsed->scheme() == scheme) return parsed->href();
    }
    return base::fail(std::string(kOnlyOpensAddresses));
}

framework::Plugin plugin() {
    return framework::PluginBuilder(std::string(kName))
        .command("open", open)
        .page_script(std::string(js::kLink))
        .build();
}

}  // namespace plugins::shell
