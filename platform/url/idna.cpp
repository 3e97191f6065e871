// Domain to ASCII for domains that are not all ASCII: UTS 46 ToASCII through
// ICU, with the options the URL Standard gives it when beStrict is false
// (CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and
// CheckJoiners on, nontransitional).
#include <unicode/uidna.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/url/url_record.hpp"

namespace url::detail {
namespace {

// ICU reports these whatever the options; they are the checks of CheckHyphens
// and VerifyDnsLength (which is also what refuses empty labels), both off.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                         UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                         UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Opened once: the object is immutable after opening and safe to share between
// threads. It stays open for the life of the process.
const UIDNA* uts46() {
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                                        &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// One call into ICU; its length is the output's whole length even when
// `out` is too small (then `status` says so).
std::int32_t to_ascii(std::string_view domain, std::string& out, UIDNAInfo& info, UErrorCode& status) {
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    return uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                  static_cast<std::int32_t>(out.size()), &info, &status);
}

}  // namespace

std::optional<std::string> domain_to_ascii_unicode(std::string_view domain) {
    // The explicit length passes a NUL through as a code point, so the host
    // parser refuses NUL before it gets here.
    if (!uts46() || domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
        return std::nullopt;
    // Mapping and Punycode rarely grow a domain past this; otherwise ICU
    // tells the length it needs and the call is made once more.
    std::string out(domain.size() * 2 + 16, '\0');
    UIDNAInfo info;
    UErrorCode status;
    std::int32_t length = to_ascii(domain, out, info, status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        out.assign(static_cast<std::size_t>(length), '\0');
        length = to_ascii(domain, out, info, status);
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace url::detail
