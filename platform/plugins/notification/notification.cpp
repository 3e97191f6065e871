/*
 * Answers the page's permission questions at once and passes notifications from the command
 * handler to the default main context, where GApplication sends them. A job carries the texts and
 * the reply across, so the command returns without waiting and the page gets its answer from the
 * loop thread.
 */
#include "platform/plugins/notification/notification.hpp"

#include <gio/gio.h>

#include "platform/plugins/notification/scripts.hpp"

namespace plugins::notification {

namespace {

constexpr std::string_view kName = "notification";
constexpr std::string_view kGranted = "granted";
constexpr std::string_view kNoApplication = "notifications need the running application";

// Owns copies of the texts and a share of the reply, because the invocation may be gone by the
// time the loop runs the job.
struct NotifyJob {
    std::string title;
    std::string body;
    std::shared_ptr<framework::Reply> reply;
};

// On the loop thread, which owns the application. The desktop's service
// shows it asynchronously; a desktop without one shows nothing.
gboolean send(gpointer data) {
    auto* job = static_cast<NotifyJob*>(data);
    GApplication* app = g_application_get_default();
    if (!app) {
        job->reply->reject(kNoApplication);
        return G_SOURCE_REMOVE;
    }
    GNotification* n = g_notification_new(job->title.c_str());
    if (!job->body.empty()) g_notification_set_body(n, job->body.c_str());
    // The null id leaves the notification unnamed, so a later one does not replace it.
    g_application_send_notification(app, nullptr, n);
    g_object_unref(n);
    // Resolving means the notification was handed over, not that the desktop showed it.
    job->reply->resolve(nullptr);
    return G_SOURCE_REMOVE;
}

// A missing field and one that is not text both read as empty, so a notification without a body is
// still sent.
std::string text_field(const framework::Json& options, const char* name) {
    auto it = options.find(name);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void notify(const framework::AppHandle&, framework::Invocation& inv) {
    auto options = framework::arg<framework::Json>(inv, "options");
    if (!options) return inv.reply->reject(options.error().text);
    auto* job = new NotifyJob{text_field(*options, "title"), text_field(*options, "body"), inv.reply};
    // The null context is the default one. GLib calls the deleter after the job has run, so send
    // must not free it.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send, job,
                               [](gpointer p) { delete static_cast<NotifyJob*>(p); });
}

}  // namespace

framework::Plugin plugin() {
    return framework::PluginBuilder(std::string(kName))
        .command("is_permission_granted",
                 [](const framework::AppHandle&, framework::Invocation& inv) { inv.reply->resolve(true); })
        .command("request_permission",
                 [](const framework::AppHandle&, framework::Invocation& inv) { inv.reply->resolve(kGranted); })
        .command("notify", notify)
        .page_script(std::string(js::kNotification))
        .build();
}

}  // namespace plugins::notification
