/*
 * Performs a blocking HTTP GET with libcurl and streams the answer to the caller's callbacks.
 * get() initialises libcurl once per process, builds the header list and an optional CA bundle,
 * then runs the transfer. During it, on_header gathers the headers and on_write hands over the
 * head before the first piece of the body; both share one Transfer that lives on get()'s stack.
 * Either callback of the caller can end the transfer early, and get() then sorts a wanted stop
 * from a real failure. Header lookup and the standard status texts complete the code.
 */
#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace http {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The TLS layer's process-wide set-up, done once before the first request.
bool ensure_global_init() {
    static std::once_flag once;
    static bool ok = false;
    // Threads that arrive during the first call wait for it, so ok is settled before anyone reads
    // it. A failure is remembered as well: later requests fail without another attempt.
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// Folds only the ASCII letters, independent of the locale, which is enough for header names; other
// bytes must match exactly.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Line ends are cut only at the back, where libcurl leaves the CR LF of a header line. The result
// is a view into the input and lives no longer than it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the loop cannot overflow. Longer numbers are refused even if they
    // would fit.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

base::Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("could not read the CA file " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The state of one transfer. The curl handle and the handler are borrowed from get(), which keeps
// both alive. Two fields record why a write was cut short: stopped_by_caller when the head was
// enough, chunk_error when taking a chunk failed.
struct Transfer {
    CURL* curl = nullptr;
    const Handler* handler = nullptr;
    ResponseHead head;
    bool head_delivered = false;
    bool stopped_by_caller = false;
    std::optional<base::Error> chunk_error;

    // Delivers the final head once; false when the caller wants no body.
    bool deliver_head() {
        // Later calls repeat the first decision, so on_write can ask before every chunk while
        // on_head runs at most once.
        if (head_delivered) return !stopped_by_caller;
        head_delivered = true;
        long code = 0;
        // Once redirects have been followed, libcurl reports the status of the last answer, which
        // matches the headers kept by on_header.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<int>(code);
        // A value that is not plain decimal, such as "12a", gives no length instead of an error.
        if (auto len = find_header(head.headers, "Content-Length")) head.content_length = parse_decimal(trim(*len));
        if (handler->on_head && !handler->on_head(head)) stopped_by_caller = true;
        return !stopped_by_caller;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The data is not null-terminated; its length is the product of both counts.
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->head.headers.clear();  // a new head: an interim answer or a redirect came before
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so "Content-Length: 42\r\n" becomes "Content-Length" and
        // "42", and later colons stay in the value. The empty line that ends a head has no colon
        // and is passed over. Repeated headers stay separate entries.
        t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl does not pass on the body of a redirect it follows, so the first write belongs to
    // the final answer. Returning 0 for data makes curl_easy_perform end with CURLE_WRITE_ERROR.
    if (!t->deliver_head()) return 0;
    if (t->handler->on_chunk) {
        // The bytes belong to libcurl and are valid only during this call, so a handler that keeps
        // them must copy them.
        auto r = t->handler->on_chunk(std::as_bytes(std::span(data, size * count)));
        if (!r) {
            // A C callback can return only a count, so the error waits here until get() picks it
            // up.
            t->chunk_error = std::move(r.error());
            return 0;
        }
    }
    return size * count;
}

}  // namespace

base::Result<ResponseHead> get(const ClientSettings& settings, std::string_view url, const Headers& headers,
                               const Handler& handler) {
    if (!ensure_global_init()) return base::fail("error building the HTTP client: TLS initialisation failed");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return base::fail("error building the HTTP client");

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        // libcurl copies the text, so the line may go after each round. On failure it returns null
        // and leaves the old list alone, which header_list still owns and frees.
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) return base::fail("error building the HTTP client: out of memory");
        (void)header_list.release();
        // Ownership is released first because appending to a non-empty list returns the same head;
        // a plain reset would free the list just extended.
        header_list.reset(next);
    }

    std::string ca_blob;
    // A CA blob takes the place of the default CA file, so the system's certificates are joined
    // with the extra ones. An unreadable system file is tolerated, an unreadable extra file fails
    // the request. The added newline keeps the last line of one file apart from the first of the
    // next.
    if (settings.extra_ca_file) {
        if (const char* system_ca = curl_version_info(CURLVERSION_NOW)->cainfo) {
            if (auto system = read_file(system_ca)) ca_blob = *system + "\n";
        }
        QV_ASSIGN_OR_RETURN(auto extra, read_file(*settings.extra_ca_file));
        ca_blob += extra;
    }

    // The view need not be null-terminated, but libcurl wants a C string.
    const std::string url_text(url);
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.handler = &handler;
    // Cleared at the start so that an empty buffer means libcurl wrote no detail.
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
    // Numeric options are read as long through variable arguments, hence the L suffixes here and
    // below.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // A download address may be plain http (its signature still decides);
    // a redirect never leaves https.
    if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
        return base::fail("error building the HTTP client: this libcurl cannot restrict the schemes of redirects");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_blob.empty()) {
        // With NOCOPY libcurl keeps pointing at the bytes of ca_blob, which therefore must stay
        // unchanged until the transfer ends. The small blob struct itself is copied and may go out
        // of scope.
        curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    const CURLcode rc = curl_easy_perform(c);
    // Checked before rc, because the handler's own error says more than the write error it caused.
    if (transfer.chunk_error) return std::unexpected(std::move(*transfer.chunk_error));
    // The caller declined the body in on_head, so this write error counts as success and the head
    // is the result.
    if (rc == CURLE_WRITE_ERROR && transfer.stopped_by_caller) return transfer.head;
    if (rc != CURLE_OK) {
        const std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
        return base::fail("error sending request for url (" + url_text + "): " + detail);
    }
    transfer.deliver_head();  // an answer without a body, such as 204
    return transfer.head;
}

// The first match wins. The view points into the given headers, and an empty value differs from
// nullopt, which means the header is absent.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equals_ignore_case(n, name)) return std::string_view(v);
    return std::nullopt;
}

// Unlisted codes, such as 306 or 599, give an empty text. The views refer to literals and stay
// valid for good.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace http
