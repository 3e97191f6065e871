/*
 * Validates the updater's settings, asks the endpoints for a release description and fetches the
 * archive it names into memory. read_settings yields the Settings that make_updater turns into an
 * Updater; check reads that Updater to produce an Update, and download needs both. HTTP answers
 * arrive through handler callbacks that fill local variables, which are examined once http::get
 * has returned. download hands its bytes over only after verify has accepted them. Failures travel
 * as base::Result values, while an empty optional from check means that there is no update.
 */
#include "platform/plugins/updater/updater.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/minisign/minisign.hpp"
#include "platform/url/url.hpp"

namespace updater_plugin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
constexpr std::string_view kDownloadFailed = "Download request failed with status: ";

// Reserving from an announced length is a hint, not a limit: past this the
// buffer simply grows as the body arrives.
constexpr std::uint64_t kMaxReservation = std::uint64_t{1} << 30;

bool success_status(int status) { return status >= 200 && status <= 299; }

std::string description_too_large() {
    return "the release description is larger than the " + std::to_string(kMaxDescriptionBytes) + " bytes allowed";
}

bool regular_file_no_follow(const fs::path& p) {
    struct stat st;
    // lstat does not follow a link in the last path component, so a symbolic link with the
    // marker's name does not count as the marker.
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<std::string> decode_text(std::string_view base64) {
    QV_ASSIGN_OR_RETURN(auto bytes, minisign::base64_decode(base64));
    std::string text(bytes.begin(), bytes.end());
    // Stray text such as a path can happen to be valid Base64, so successful decoding proves
    // little. The UTF-8 check catches such input here, with a message that names the likely
    // mistake.
    if (!base::is_utf8(text))
        return base::fail("failed to decode the Base64 text `" + std::string(base64) +
                          "`: it is not UTF-8; use the contents of the signature or key file that the packaging tool "
                          "wrote, not its path");
    return text;
}

}  // namespace

std::string user_agent() { return std::string(kPackageName) + "/" + std::string(kPackageVersion); }

base::Result<Settings> read_settings(const nlohmann::json& value) {
    if (!value.is_object()) return base::fail("invalid type: expected a JSON object for the updater settings");
    Settings settings;
    // Missing or null endpoints leave the list empty, which is accepted here and refused by
    // make_updater. A single bad entry fails the whole read.
    if (auto it = value.find("endpoints"); it != value.end() && !it->is_null()) {
        if (!it->is_array()) return base::fail("invalid type: expected an array for `endpoints`");
        for (const auto& endpoint : *it) {
            if (!endpoint.is_string()) return base::fail("invalid type: expected a string in `endpoints`");
            QV_ASSIGN_OR_RETURN(auto parsed, url::Url::parse(endpoint.get<std::string>()));
            if (parsed.scheme() != "https") return base::fail(std::string(kInsecureEndpoint));
            settings.endpoints.push_back(parsed.href());
        }
    }
    // Unlike the endpoints, the key is required, and null is refused as a wrong type. Its contents
    // are not decoded here, so a malformed key shows up only when verify runs.
    auto pubkey = value.find("pubkey");
    if (pubkey == value.end()) return base::fail("missing field `pubkey`");
    if (!pubkey->is_string()) return base::fail("invalid type: expected a string for `pubkey`");
    settings.pubkey = pubkey->get<std::string>();
    return settings;
}

base::Result<Updater> make_updater(const Settings& settings, const semver::Version& current_version,
                                   const fs::path& executable, Options options) {
    if (settings.endpoints.empty()) return base::fail(std::string(kNoEndpoints));
    // The path is split in two: /opt/app/tool gives the directory /opt/app and the program tool. A
    // bare name such as tool has no directory, and a path ending in a slash has no file name; both
    // are refused.
    fs::path bundle = executable.parent_path();
    if (bundle.empty() || executable.filename().empty()) return base::fail(std::string(kNoExtractPath));
    // A build directory, /usr/bin or any other directory that merely holds
    // the program is never replaced.
    if (!regular_file_no_follow(bundle / kInstallMarker))
        return base::fail(bundle.string() + " is not an installed application directory (it holds no " +
                          std::string(kInstallMarker) + "), so no update replaces it");
    return Updater{settings,
                   current_version,
                   std::move(bundle),
                   executable.filename(),
                   kLinux,
                   http::ClientSettings{user_agent(), std::move(options.extra_ca_file)},
                   std::move(options.seams)};
}

base::Result<std::optional<Update>> check(const Updater& updater) {
    const http::Headers headers = {{"Accept", "application/json"}};
    const std::string current = updater.current_version.to_string();
    // Holds the latest failure that allowed another endpoint to be tried. It is reported only if
    // no later endpoint settles the matter.
    std::optional<base::Error> remembered;
    std::optional<Release> release;

    for (const auto& endpoint : updater.settings.endpoints) {
        QV_ASSIGN_OR_RETURN(const auto url, url::Url::parse(render_endpoint(endpoint, current, updater.platform)));
        // These variables are declared inside the loop so that each endpoint starts fresh. The
        // callbacks capture them by reference, and the code after http::get uses them to tell the
        // outcomes apart.
        int status = 0;
        bool reading_body = false;
        bool too_large = false;
        std::string body;
        http::Handler handler{
            .on_head =
                [&](const http::ResponseHead& head) {
                    status = head.status;
                    reading_body = success_status(status) && status != 204;
                    // An announced length over the limit is turned down before any of the body is
                    // taken. An answer without a length passes here and is held to the limit chunk
                    // by chunk.
                    too_large = reading_body && head.content_length && *head.content_length > kMaxDescriptionBytes;
                    return reading_body && !too_large;
                },
            .on_chunk =
                [&](std::span<const std::byte> chunk) -> base::Result<void> {
                    // The limit is compared by subtraction, which cannot wrap because body never
                    // grows past it. With 1048000 of the 1048576 bytes held, a chunk of 576 still
                    // fits and one of 577 is refused.
                    if (chunk.size() > kMaxDescriptionBytes - body.size()) return base::fail(description_too_large());
                    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                    return {};
                },
        };
        auto answer = http::get(updater.client, url.href(), headers, handler);
        if (!answer) {
            // Once a successful answer has begun its body, a failure ends the whole check. A
            // failure before that point, such as a refused connection, only moves on to the next
            // endpoint.
            if (reading_body) return std::unexpected(std::move(answer.error()));  // the body broke off
            remembered = std::move(answer.error());
            continue;
        }
        if (too_large) return base::fail(description_too_large());
        // A status outside 200 to 299 is skipped without touching the remembered error. If the
        // first endpoint cannot be reached and the second answers 404, the connection error is
        // reported; if all answer 404, the result is kNoValidRelease.
        if (!success_status(status)) continue;
        // 204 is a definite "no update", so the remaining endpoints are not asked and an earlier
        // remembered error is dropped.
        if (status == 204) return std::optional<Update>{};

        auto json = base::parse_json(body, kMaxDescriptionBytes);
        // Text that is not JSON ends the check at once, whereas JSON that parse_release rejects
        // lets the next endpoint try.
        if (!json) return base::fail("error decoding response body: " + json.error().text);
        auto parsed = parse_release(std::move(*json));
        if (!parsed) {
            remembered = std::move(parsed.error());
            continue;
        }
        // A usable description clears the failures of earlier endpoints; otherwise the test after
        // the loop would return one of them despite this success.
        remembered.reset();
        release = std::move(*parsed);
        break;
    }
    if (remembered) return std::unexpected(std::move(*remembered));
    if (!release) return base::fail(std::string(kNoValidRelease));
    // Compared before a platform is chosen, so a release that is not newer gives "no update" even
    // when it has no entry for this platform.
    if (!is_newer(release->version, updater.current_version)) return std::optional<Update>{};

    QV_ASSIGN_OR_RETURN(auto chosen, choose_platform(*release, updater.platform));
    return std::optional<Update>(Update{
        .current_version = current,
        .version = release->version_text,
        .notes = release->notes,
        .pub_date = release->pub_date,
        .platform_key = std::move(chosen.first),
        .download_url = std::move(chosen.second.url),
        .signature = std::move(chosen.second.signature),
        .raw = std::move(release->raw),
    });
}

base::Result<std::vector<std::byte>> download(const Updater& updater, const Update& update, const Progress& on_progress,
                                              const std::function<void()>& on_done) {
    const http::Headers headers = {{"Accept", "application/octet-stream"}};
    std::vector<std::byte> buffer;
    int status = 0;
    std::optional<std::uint64_t> total;
    http::Handler handler{
        .on_head =
            [&](const http::ResponseHead& head) {
                status = head.status;
                total = head.content_length;
                if (!success_status(status)) return false;
                // An announced 3 GiB reserves only 1 GiB. Without an announced length nothing is
                // reserved and total stays empty for the progress callback too.
                if (total) buffer.reserve(static_cast<size_t>(std::min(*total, kMaxReservation)));
                return true;
            },
        .on_chunk =
            [&](std::span<const std::byte> chunk) -> base::Result<void> {
                // The callback receives the length of this chunk, not a running sum, so a caller
                // that shows progress must add the lengths up.
                if (on_progress) on_progress(chunk.size(), total);
                buffer.insert(buffer.end(), chunk.begin(), chunk.end());
                return {};
            },
    };
    QV_TRY(http::get(updater.client, update.download_url, headers, handler));
    // on_head declines the body of an unsuccessful answer, so the status has to be turned into an
    // error here, before the empty buffer could be taken for an archive.
    if (!success_status(status))
        return base::fail("`" + std::string(kDownloadFailed) + std::to_string(status) + " " +
                          std::string(http::reason_phrase(status)) + "`");
    // Signals that the transfer is complete, not that the archive is accepted: verification comes
    // next and can still fail, in which case the buffer is discarded.
    if (on_done) on_done();
    QV_TRY(verify(buffer, updater.settings.pubkey, update.signature, update.version));
    return buffer;
}

base::Result<void> verify(std::span<const std::byte> data, std::string_view pubkey_base64,
                          std::string_view signature_base64, std::string_view announced_version) {
    QV_ASSIGN_OR_RETURN(const auto key_text, decode_text(pubkey_base64));
    QV_ASSIGN_OR_RETURN(const auto key, minisign::parse_public_key(key_text));
    QV_ASSIGN_OR_RETURN(const auto signature_text, decode_text(signature_base64));
    QV_ASSIGN_OR_RETURN(const auto signature, minisign::parse_signature(signature_text));
    // This must come before the version check, which reads the signature's trusted comment. In
    // this order, a version stated in a signature that does not match the data and key is never
    // considered.
    QV_TRY(minisign::verify(key, signature, data));
    return check_signed_version(signature.trusted_comment, announced_version);
}

}  // namespace updater_plugin
