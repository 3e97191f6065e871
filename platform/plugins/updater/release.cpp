/*
 * Turns an endpoint template into a request address and the JSON answer into a checked Release,
 * from which the entry for one platform is chosen and whose version is ranked against the current
 * one. parse_release does the validation, so choose_platform and is_newer can rely on parsed
 * versions and absolute addresses. check_signed_version works on the signature's trusted comment
 * instead and ties it to the announced version. The functions share no state, and failures come
 * back as a Result with the text to report.
 */
#include "platform/plugins/updater/release.hpp"

#include "platform/url/url.hpp"

namespace updater_plugin {
namespace {

constexpr std::string_view kMissingUrl = "the `url` field was not set on the updater response";
constexpr std::string_view kMissingSignature = "the `signature` field was not set on the updater response";
constexpr std::string_view kInvalidPubDate = "invalid value for `pub_date`: ";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// Keeps three outcomes apart: a missing or null member is an empty optional, a string is its
// value, and another type is an error. Callers decide whether absence is a failure and which text
// it gets.
base::Result<std::optional<std::string>> optional_string(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return base::fail(std::string("invalid type: expected a string for `") + key + "`");
    return std::optional<std::string>(it->get<std::string>());
}

// The result is the parser's serialised form, so the stored address can be spelt differently from
// the one in the answer.
base::Result<std::string> absolute_url(const std::string& text) {
    QV_ASSIGN_OR_RETURN(auto parsed, url::Url::parse(text));
    return parsed.href();
}

// The checks run in a fixed order, so an entry that lacks both members is reported for its `url`.
base::Result<PlatformEntry> parse_entry(const std::string& key, const nlohmann::json& value) {
    if (!value.is_object()) return base::fail("invalid type: expected an object for the platform `" + key + "`");
    QV_ASSIGN_OR_RETURN(auto url_text, optional_string(value, "url"));
    if (!url_text) return base::fail("missing field `url` for the platform `" + key + "`");
    QV_ASSIGN_OR_RETURN(auto signature, optional_string(value, "signature"));
    if (!signature) return base::fail("missing field `signature` for the platform `" + key + "`");
    QV_ASSIGN_OR_RETURN(auto href, absolute_url(*url_text));
    return PlatformEntry{std::move(href), std::move(*signature)};
}

// The length test comes before any access, so a caller may ask about a range that runs past the
// end and simply gets false.
bool digits(std::string_view s, size_t pos, size_t count) {
    if (pos + count > s.size()) return false;
    for (size_t i = pos; i < pos + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Checks nothing itself: the same range must have passed digits() first. The callers read at most
// four digits, which cannot overflow an int.
int number(std::string_view s, size_t pos, size_t count) {
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. A capital "V" stays.
std::string_view strip_v(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return text;
}

std::string percent_encode_version(std::string_view version) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : version) {
        // Where char is signed, a byte such as C3 would be negative and would index kHex out of
        // range; as unsigned it gives C and 3, hence "%C3".
        const auto c = static_cast<unsigned char>(ch);
        // A bare "+" in a query is commonly read as a space, so "1.0.0+b" is sent as "1.0.0%2Bb".
        // Space and "%" themselves pass unchanged.
        if (c <= 0x1F || c >= 0x7F || c == '+') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string render_endpoint(std::string_view endpoint, std::string_view current_version,
                            const PlatformValues& platform) {
    // Only the version is encoded; the platform values are inserted as they are and must already
    // suit a URL.
    const std::string version = percent_encode_version(current_version);
    std::string out(endpoint);
    replace_all(out, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(out, "%7B%7Btarget%7D%7D", platform.target);
    replace_all(out, "%7B%7Barch%7D%7D", platform.arch);
    replace_all(out, "%7B%7Bbundle_type%7D%7D", platform.installer);
    replace_all(out, "{{current_version}}", version);
    replace_all(out, "{{target}}", platform.target);
    replace_all(out, "{{arch}}", platform.arch);
    replace_all(out, "{{bundle_type}}", platform.installer);
    return out;
}

base::Result<void> check_rfc3339(std::string_view s) {
    // YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|(+|-)HH:MM)
    if (s.size() < 20) return base::fail("premature end of input");
    // At least 20 characters are present at this point, so indexes 0 to 19 can be read without
    // further tests.
    if (!digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
        s[16] != ':' || !digits(s, 17, 2))
        return base::fail("input contains invalid characters");
    const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
    const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // By this rule 2024 and 2000 are leap years, while 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12) return base::fail("input is out of range");
    // The month has to be range-checked before this line, because it indexes the table.
    const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // Second 60 is let through for leap seconds, at any hour and on any date.
    if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60)
        return base::fail("input is out of range");
    // The fixed part fills positions 0 to 18; position 19 starts the fraction or the zone.
    size_t pos = 19;
    if (s[pos] == '.') {
        ++pos;
        const size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return base::fail("input contains invalid characters");
    }
    // A fraction can use up the input, as in "2023-01-01T00:00:00.5", which leaves no zone to
    // read.
    if (pos >= s.size()) return base::fail("premature end of input");
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        // An offset takes six characters. The size test must precede s[pos + 3], and the remaining
        // length picks the message: "+0100" has only five, so it counts as a premature end.
        if (!digits(s, pos + 1, 2) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2))
            return base::fail(pos + 6 > s.size() ? "premature end of input" : "input contains invalid characters");
        if (number(s, pos + 1, 2) > 23 || number(s, pos + 4, 2) > 59) return base::fail("input is out of range");
        pos += 6;
    } else {
        return base::fail("input contains invalid characters");
    }
    if (pos != s.size()) return base::fail("trailing input");
    return {};
}

base::Result<Release> parse_release(nlohmann::json value) {
    if (!value.is_object()) return base::fail("invalid type: expected a JSON object for the release description");
    Release release;

    QV_ASSIGN_OR_RETURN(auto version, optional_string(value, "version"));
    // `name` is consulted only when `version` is missing or null; a `version` of the wrong type
    // has already failed above.
    if (!version) {
        QV_ASSIGN_OR_RETURN(version, optional_string(value, "name"));
    }
    if (!version) return base::fail("missing field `version`");
    release.version_text = std::string(strip_v(*version));
    QV_ASSIGN_OR_RETURN(release.version, semver::parse(release.version_text));

    QV_ASSIGN_OR_RETURN(release.notes, optional_string(value, "notes"));
    QV_ASSIGN_OR_RETURN(release.pub_date, optional_string(value, "pub_date"));
    if (release.pub_date) {
        if (auto ok = check_rfc3339(*release.pub_date); !ok) return base::fail(std::string(kInvalidPubDate) + ok.error().text);
    }

    // A `platforms` object, even an empty one, settles the form: top-level `url` and `signature`
    // are then not read and `flat` stays empty. A null one counts as absent.
    if (auto it = value.find("platforms"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return base::fail("invalid type: expected an object for `platforms`");
        std::map<std::string, PlatformEntry> platforms;
        for (const auto& [key, entry] : it->items()) {
            // Every entry is checked, so a malformed entry for some other platform fails the whole
            // description.
            QV_ASSIGN_OR_RETURN(auto parsed, parse_entry(key, entry));
            platforms.emplace(key, std::move(parsed));
        }
        release.platforms = std::move(platforms);
        // The move must come last, since the iterator and the entries read above refer into this
        // value.
        release.raw = std::move(value);
        return release;
    }
    QV_ASSIGN_OR_RETURN(auto url_text, optional_string(value, "url"));
    if (!url_text) return base::fail(std::string(kMissingUrl));
    QV_ASSIGN_OR_RETURN(auto signature, optional_string(value, "signature"));
    if (!signature) return base::fail(std::string(kMissingSignature));
    QV_ASSIGN_OR_RETURN(auto href, absolute_url(*url_text));
    release.flat = PlatformEntry{std::move(href), std::move(*signature)};
    release.raw = std::move(value);
    return release;
}

std::vector<std::string> platform_keys(const PlatformValues& platform) {
    const std::string base = std::string(platform.target) + "-" + std::string(platform.arch);
    return {base + "-" + std::string(platform.installer), base};
}

std::string fallback_platforms_message(const std::vector<std::string>& keys) {
    std::string list = "[";
    // The keys a and b give ["a", "b"], quotes included.
    for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return "None of the fallback platforms `" + list + "` were found in the response `platforms` object";
}

base::Result<std::pair<std::string, PlatformEntry>> choose_platform(const Release& release,
                                                                    const PlatformValues& platform) {
    const auto keys = platform_keys(platform);
    // The flat form names no platform, so it is reported under the most specific key.
    if (release.flat) return std::pair{keys.front(), *release.flat};
    if (release.platforms) {
        // The first key found wins, which puts an entry for the exact installer ahead of the
        // general one.
        for (const auto& key : keys)
            if (auto it = release.platforms->find(key); it != release.platforms->end()) return std::pair{key, it->second};
    }
    return base::fail(fallback_platforms_message(keys));
}

bool is_newer(const semver::Version& release, const semver::Version& current) {
    // Equal versions compare as 0 and are not newer; "0.1.5532+1" does rank above "0.1.5532".
    return semver::compare_with_build(release, current) > 0;
}

base::Result<void> check_signed_version(std::string_view trusted_comment, std::string_view announced) {
    constexpr std::string_view kField = "version:";
    std::optional<std::string_view> signed_value;
    // Walks the tab-separated fields. Without a further tab, substr takes all that is left, and
    // the loop ends only after that last field has been examined.
    for (std::string_view rest = trusted_comment;;) {
        const size_t tab = rest.find('\t');
        const std::string_view field = rest.substr(0, tab);
        // The match is anchored at the start of a field, so "hashedversion:" does not count.
        if (field.starts_with(kField)) {
            signed_value = field.substr(kField.size());
            break;
        }
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    // A comment without a version field is accepted, as there is nothing to compare.
    if (!signed_value) return {};
    const auto signed_version = semver::parse(strip_v(*signed_value));
    const auto announced_version = semver::parse(strip_v(announced));
    // If either side does not parse, the raw texts must match byte for byte, with any leading "v"
    // counted.
    const bool same = signed_version && announced_version ? *signed_version == *announced_version
                                                          : *signed_value == announced;
    if (same) return {};
    return base::fail("The update was signed for version " + std::string(*signed_value) +
                      " but the update endpoint announced version " + std::string(announced) +
                      ". The endpoint response may have been tampered with to force installing a different release.");
}

}  // namespace updater_plugin
