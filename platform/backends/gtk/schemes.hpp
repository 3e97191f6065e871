// The two custom schemes of the web view: "app" serves the embedded assets
// as the app's own origin (app_scheme.cpp), "ipc" carries the page's command
// calls (ipc_scheme.cpp).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/framework/assets/embedded_assets.hpp"
#include "platform/framework/config.hpp"

namespace framework::gtk {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finishes a scheme request on the loop thread; the body is moved in, and
// WebKit reads it where it is.
void finish(WebKitURISchemeRequest* request, int status, std::string_view media_type, const Headers& headers,
            std::vector<std::uint8_t> body);
void finish_with_body(WebKitURISchemeRequest* request, int status, std::string_view media_type,
                      const Headers& headers, assets::Body body);

std::vector<std::uint8_t> bytes_of(std::string_view text);

// The handlers of the two schemes; `data` is the GtkBackend.
void on_app_request(WebKitURISchemeRequest* request, gpointer data);
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace framework::gtk
