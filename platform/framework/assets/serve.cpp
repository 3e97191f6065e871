/*
 * Turns a request path into a finished answer without keeping any state between calls. serve()
 * normalises the path to a key, tries that key and its fallbacks in order, and takes the first one
 * that decodes. The media type is then judged from the decoded bytes and the name that matched,
 * and only an HTML answer gets the policy header, built from the configured directives and the
 * page's hashes. When no candidate decodes, the answer is a plain text with status 500.
 */
#include "platform/framework/assets/serve.hpp"

#include "platform/base/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace framework::assets {

namespace {

constexpr std::string_view kAssetNotFound = "asset not found: ";
// Names both the directive that receives the hashes and the setting that keeps them out; both
// comparisons are exact.
constexpr std::string_view kScriptSrc = "script-src";

// The cast makes bytes above 0x7F comparable: where char is signed, '\x89' is -119 and would never
// equal the byte 137.
bool starts_with(std::span<const std::uint8_t> content, std::string_view magic) {
    return content.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), content.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<std::string_view> media_type_by_signature(std::span<const std::uint8_t> content) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the leading zero byte. As a plain C string this literal would have
    // length 0 and match every content.
    if (starts_with(content, "\0asm"sv)) return "application/wasm";
    if (starts_with(content, "wOF2"sv) || starts_with(content, "wOFF"sv)) return "application/font-woff";
    // An sfnt font has at least its 12-byte offset table; the check keeps a
    // short text such as "true" from passing for a font.
    if (content.size() >= 12) {
        for (std::string_view magic : {"\0\1\0\0"sv, "true"sv, "OTTO"sv, "ttcf"sv, "typ1"sv}) {
            if (starts_with(content, magic)) return "application/font-sfnt";
        }
    }
    if (starts_with(content, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with(content, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with(content, "GIF87a"sv) || starts_with(content, "GIF89a"sv)) return "image/gif";
    // RIFF is a container for other formats too, so the form type at bytes 8 to 11 decides. The
    // size check comes first because subspan(8) needs at least 8 bytes.
    if (content.size() >= 12 && starts_with(content, "RIFF"sv) &&
        starts_with(content.subspan(8), "WEBP"sv)) {
        return "image/webp";
    }
    return std::nullopt;
}

struct ExtensionType {
    std::string_view extension;
    std::string_view media_type;
};

// Extensions are in lower case and without the dot, as media_type_for looks them up. The array
// size must equal the number of rows: a spare row would hold an empty extension and give a name
// ending in a dot an empty media type.
constexpr std::array<ExtensionType, 26> kExtensionTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"css", "text/css"},
    {"wasm", "application/wasm"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff"},
    {"ttf", "application/font-sfnt"},
    {"otf", "application/font-sfnt"},
    {"ttc", "application/font-sfnt"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"mp4", "video/mp4"},
}};

constexpr std::string_view kDefaultMediaType = "application/octet-stream";
// Must be spelled as in the table above, since serve() compares with it to decide on the policy
// header.
constexpr std::string_view kHtml = "text/html";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Puts one blank before each source and skips runs of blanks, so "'self'  data:" adds " 'self'
// data:". Empty or blank input adds nothing.
void append_sources(std::string& out, std::string_view sources) {
    std::size_t i = 0;
    while (i < sources.size()) {
        while (i < sources.size() && sources[i] == ' ') ++i;
        std::size_t end = sources.find(' ', i);
        if (end == std::string_view::npos) end = sources.size();
        if (end > i) {
            out.push_back(' ');
            out.append(sources.substr(i, end - i));
        }
        i = end;
    }
}

}  // namespace

std::string key_for_request_path(std::string_view path) {
    // One slash is removed, and before decoding, so an escaped slash at the end (%2F) stays part
    // of the key.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string rest = base::to_utf8_lossy(base::percent_decode(path));
    // This check has to come before the leading slash is erased. "/" is empty here and becomes the
    // entry page, while "//" is still "/" here and ends as the key "/".
    if (rest.empty()) rest = "index.html";
    if (rest.starts_with('/')) rest.erase(0, 1);
    return "/" + rest;
}

std::string_view media_type_for(std::string_view key, std::span<const std::uint8_t> content) {
    if (auto by_signature = media_type_by_signature(content)) return *by_signature;
    // Only the last path segment counts, so the dot in "/a.d/noextension" is not taken for an
    // extension.
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return kDefaultMediaType;
    const std::string extension = lower(name.substr(dot + 1));
    for (const ExtensionType& known : kExtensionTypes) {
        if (known.extension == extension) return known.media_type;
    }
    return kDefaultMediaType;
}

// Directives appear in the policy's own iteration order. Without a script-src directive in the
// policy the extra sources are dropped; none is created for them.
std::string policy_header(const framework::Csp& policy, std::span<const std::string_view> extra_script_sources) {
    std::string out;
    for (const auto& [name, sources] : policy) {
        if (!out.empty()) out.append("; ");
        std::string directive = name;
        append_sources(directive, sources);
        if (name == kScriptSrc) {
            for (std::string_view source : extra_script_sources) append_sources(directive, source);
        }
        out.append(directive);
    }
    return out;
}

Response serve(const EmbeddedAssets& assets, const framework::Csp& policy, std::string_view request_path,
               std::span<const std::string> unmodified_directives) {
    const bool add_script_hashes = std::ranges::find(unmodified_directives, kScriptSrc) == unmodified_directives.end();
    const std::string key = key_for_request_path(request_path);
    // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html", so an
    // exact match wins and the entry page comes last.
    const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", std::string(kEntryPage)};
    for (const std::string& candidate : candidates) {
        std::optional<Body> body = assets.get(candidate);
        // A stream that does not decode is treated like an absent key, and the next candidate gets
        // its turn.
        if (!body) continue;
        Response response;
        // Uses the candidate, not the key: "/about" has no extension, but the "/about.html" that
        // answers it has.
        response.media_type = media_type_for(candidate, body->bytes());
        if (response.media_type == kHtml) {
            std::vector<std::string_view> hashes;
            if (add_script_hashes) hashes = assets.csp_hashes(candidate);
            response.headers.emplace_back(kCspHeader, policy_header(policy, hashes));
        }
        // The move comes last because the media type is read from the body's bytes.
        response.body = std::move(*body);
        return response;
    }
    Response failure;
    failure.status = 500;
    failure.media_type = "text/plain";
    const std::string text = std::string(kAssetNotFound) + key;
    failure.body = Body(text);
    return failure;
}

}  // namespace framework::assets
