/*
 * Works out what a launch asks for: one function takes the application's URL schemes from the
 * settings, one reads the process's raw arguments, and one decides whether an argument list
 * consists of URLs to open. The scheme list must be in lower case, because it is compared with
 * parsed schemes, which the URL parser puts in lower case. Settings of the wrong shape give an
 * empty list, not an error, and with an empty list every launch is a plain one.
 */
#include "platform/backends/gtk/launch.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "platform/base/text.hpp"
#include "platform/url/url.hpp"

namespace framework::gtk {

namespace {
constexpr std::string_view kDeepLinkPlugin = "deep-link";

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char may hold.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
}  // namespace

std::vector<std::string> deep_link_schemes(const Config& config) {
    std::vector<std::string> schemes;
    auto it = config.plugins.find(std::string(kDeepLinkPlugin));
    if (it == config.plugins.end() || !it->second.is_object()) return schemes;
    auto desktop = it->second.find("desktop");
    if (desktop == it->second.end() || !desktop->is_object()) return schemes;
    auto listed = desktop->find("schemes");
    if (listed == desktop->end()) return schemes;
    if (listed->is_string()) {
        schemes.push_back(lower(listed->get<std::string>()));
    } else if (listed->is_array()) {
        for (const auto& s : *listed) {
            // Entries that are not text are skipped and the others kept.
            if (s.is_string()) schemes.push_back(lower(s.get<std::string>()));
        }
    }
    return schemes;
}

std::optional<std::vector<std::string>> opened_urls(std::span<const std::string> argv,
                                                    std::span<const std::string> schemes) {
    // The size test also keeps subspan(1) valid for an empty argv.
    if (argv.size() < 2 || schemes.empty()) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& arg : argv.subspan(1)) {
        // Launch arguments are bytes: ones that are not UTF-8 are no URL,
        // even if the URL parser would take them with the bad bytes replaced.
        if (!base::is_utf8(arg)) return std::nullopt;
        auto parsed = url::Url::parse(arg);
        if (!parsed) return std::nullopt;
        if (std::ranges::find(schemes, parsed->scheme()) == schemes.end()) return std::nullopt;
        urls.push_back(parsed->href());
    }
    return urls;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration. If the file
    // cannot be opened, the text and the result are empty.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        // Each argument ends in a NUL byte, so "prog\0\0a\0" yields "prog", an empty argument and
        // "a"; the last NUL adds nothing.
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

}  // namespace framework::gtk
