// The shell's diagnostic lines: "[" product "-shell] " what ": " error text.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/diagnostics.hpp"

namespace shell {

inline void report(std::string_view product, std::string_view what, std::string_view detail) {
    std::string line;
    line.reserve(product.size() + what.size() + detail.size() + 16);
    line.append("[").append(product).append("-shell] ").append(what).append(detail);
    base::write_line(line);
}

}  // namespace shell
