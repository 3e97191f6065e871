#include "packages/desktop/src/shell/opened_urls.hpp"

#include <optional>

#include "packages/desktop/src/shell/diagnostics.hpp"
#include "packages/desktop/src/window/window.hpp"
#include "platform/base/json.hpp"
#include "platform/url/url.hpp"

namespace shell {

namespace {

constexpr std::string_view kNotForwarded = "opened url not forwarded: ";
// The URLs of one launch: its whole command line, at most 2 MiB on Linux.
constexpr std::size_t kMaxPayloadBytes = std::size_t{2} << 20;

// The serialised URLs, or nothing unless the payload is an array of absolute URLs.
std::optional<framework::Json> serialised_urls(std::string_view payload) {
    auto parsed = base::parse_json(payload, kMaxPayloadBytes);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    framework::Json urls = framework::Json::array();
    for (const auto& element : *parsed) {
        if (!element.is_string()) return std::nullopt;
        auto u = url::Url::parse(element.get_ref<const std::string&>());
        if (!u) return std::nullopt;
        urls.push_back(u->href());
    }
    return urls;
}

}  // namespace

void forward(const framework::AppHandle& app, std::string_view payload) {
    auto urls = serialised_urls(payload);
    if (!urls) return;  // dropped whole and silently
    window::focus(app);
    if (auto r = app.emit_to(window::kMainLabel, kOpenUrlEvent, *urls); !r) {
        report(app.package_info().name, kNotForwarded, r.error().text);
    }
}

void forward_opened_urls(const framework::AppHandle& app) {
    app.listen(std::string(kDeepLinkEvent), [app](const framework::Event& event) { forward(app, event.payload); });
}

void second_launch(const framework::AppHandle& app, std::vector<std::string>, std::string) { window::focus(app); }

}  // namespace shell
