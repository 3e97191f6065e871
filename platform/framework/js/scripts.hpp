// The framework's own page scripts, kept as .js files beside this header and
// embedded at build time (see EmbedJs.cmake).
#pragma once

#include <string_view>

namespace framework::js {

// Defines window.__QV_BRIDGE__: invoke(), transformCallback(), __dispatch()
// and listen(). Runs first in every page.
extern const std::string_view kBridge;
// Drags the window from elements marked with data-drag-region and toggles
// maximize on a double click there.
extern const std::string_view kDrag;

}  // namespace framework::js
