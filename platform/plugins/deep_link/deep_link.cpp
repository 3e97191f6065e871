/*
 * Checks the configured URL schemes when the plug-in is set up, and afterwards turns each Opened
 * run event into one application event for the page. The two halves share no state: the scheme
 * list does not filter the URLs that are passed on.
 */
#include "platform/plugins/deep_link/deep_link.hpp"

namespace plugins::deep_link {

base::Result<std::vector<std::string>> schemes(const framework::Json& settings) {
    const char* invalid = "the deep-link settings must hold {\"desktop\": {\"schemes\": [text, ...]}}";
    if (!settings.is_object() || !settings.contains("desktop")) return base::fail(invalid);
    const auto& desktop = settings["desktop"];
    if (!desktop.is_object() || !desktop.contains("schemes") || !desktop["schemes"].is_array()) {
        return base::fail(invalid);
    }
    std::vector<std::string> out;
    for (const auto& s : desktop["schemes"]) {
        // One bad entry refuses the whole list; an empty array is accepted and gives no schemes.
        if (!s.is_string() || s.get_ref<const std::string&>().empty()) return base::fail(invalid);
        out.push_back(s.get<std::string>());
    }
    return out;
}

framework::Plugin plugin() {
    return framework::PluginBuilder("deep-link")
        .setup([](const framework::AppHandle&, const framework::Json& settings) -> base::Result<void> {
            // Called only for its check, so malformed settings fail the setup; the list itself is
            // dropped.
            QV_TRY(schemes(settings));
            return {};
        })
        .on_run_event([](const framework::AppHandle& app, const framework::RunEvent& event) {
            if (event.kind != framework::RunEventKind::Opened) return;
            (void)app.emit(kNewUrlEvent, framework::Json(event.urls));
        })
        .build();
}

}  // namespace plugins::deep_link
