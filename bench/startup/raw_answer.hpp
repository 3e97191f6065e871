// What the two raw GTK + WebKitGTK yardsticks share: answering a scheme
// request with bytes as they are.
#pragma once

#include <webkit2/webkit2.h>

// Takes the reference to `body`. With `origin`, the answer allows that origin.
inline void answer(WebKitURISchemeRequest* request, GBytes* body, const char* type, const char* origin) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_content_type(response, type);
    if (origin) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}
