/*
 * Judges each navigation by the target's origin and logs the ones it refuses. A target that is not
 * http or https passes at once; others must match the origin of a URL frontend or of a usable
 * frame-src source. The sources are split out of the policy, trimmed and parsed anew on each call,
 * so no state is kept between decisions. The plug-in only hooks this decision into the framework.
 */
#include "packages/desktop/src/navigation/navigation.hpp"

#include <array>
#include <cstdint>

#include "platform/base/diagnostics.hpp"

namespace navigation {

namespace {

constexpr std::string_view kRefusedSuffix = " refused: the window only shows the app";
constexpr std::string_view kFrameSrc = "frame-src";

// Unicode White_Space (PropList.txt).
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t c) {
    for (char32_t w : kWhiteSpace) {
        if (w == c) return true;
    }
    return false;
}

// Decodes the well-formed UTF-8 sequence at `text[i]`, giving its length; a
// malformed one reads as a non-space of length 1.
char32_t decode_at(std::string_view text, size_t i, size_t& length) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char c = b(0);
    length = 1;
    if (c < 0x80) return c;
    // The lead byte gives the length: 0xE3 means 3. A stray continuation byte gives 0 and is
    // treated as malformed.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return 0xFFFD;
    // The shift leaves just the lead byte's payload bits. For E3 80 80 the mask is 0x0F, and the
    // value goes 0x3, 0xC0, 0x3000, the ideographic space.
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    length = n;
    return cp;
}

bool is_http(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

// The result is a view into `text`, so it must not outlive that storage.
std::string_view trim_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t len;
        if (!is_white_space(decode_at(text, start, len))) break;
        start += len;
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last sequence.
        size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && end - k < 4) --k;
        size_t len;
        char32_t cp = decode_at(text, k, len);
        // The sequence has to end exactly at `end`. With a tail of "A" and a stray 0x80, k lands
        // on the "A", whose length 1 falls short, and trimming stops.
        if (k + len != end || !is_white_space(cp)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

std::vector<std::string> directive_sources(const framework::SecurityConfig& security, std::string_view directive) {
    std::vector<std::string> sources;
    if (!security.csp) return sources;
    auto it = security.csp->find(directive);
    if (it == security.csp->end()) return sources;
    std::string_view text = it->second;
    for (size_t start = 0;;) {
        // Neighbouring spaces yield empty sources: "a  b" gives "a", "" and "b". At the last
        // source `space` is npos, and substr cuts the oversized count to what is left.
        size_t space = text.find(' ', start);
        sources.emplace_back(text.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return sources;
}

bool stays_in_window(const framework::Webview& webview, const url::Url& target) {
    if (!is_http(target.scheme())) return true;
    const url::Origin origin = target.origin();
    const framework::Config& config = webview.app.config();

    if (const auto* base = std::get_if<url::Url>(&config.build.frontend); base && base->origin() == origin) {
        return true;
    }
    for (const std::string& source : directive_sources(config.app.security, kFrameSrc)) {
        if (source.find('*') != std::string::npos) continue;
        auto parsed = url::Url::parse(trim_white_space(source));
        // Drops keywords such as 'self', which do not parse as URLs, and sources such as data:
        // that have no web origin.
        if (!parsed || !is_http(parsed->scheme()) || !parsed->host()) continue;
        if (parsed->origin() == origin) return true;
    }
    // Only the origin is logged, so user names, paths and query strings stay out of the output.
    std::string line = "[" + webview.app.package_info().name + "-shell] navigation to " +
                       origin.ascii_serialization() + std::string(kRefusedSuffix);
    base::write_line(line);
    return false;
}

framework::Plugin plugin() {
    return framework::PluginBuilder("window-navigation").on_navigation(stays_in_window).build();
}

}  // namespace navigation
