// How a launch of the program is read: the URLs of the application's own
// schemes (opened URLs) or a plain start. Pure, so it is tested without a bus.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/framework/config.hpp"

namespace framework::gtk {

// The schemes of the deep-link settings: {"desktop": {"schemes": [...]}}
// (a single text is taken as one scheme). Lower case; empty when absent.
std::vector<std::string> deep_link_schemes(const Config& config);

// The opened URLs, each as the URL parser serialises it, when every argument
// after the program name is a UTF-8 URL of one of `schemes`, in order;
// nothing for a plain launch (no argument, or any argument that is something
// else, whatever its bytes).
std::optional<std::vector<std::string>> opened_urls(std::span<const std::string> argv,
                                                    std::span<const std::string> schemes);

// The process's own arguments, program name first, as the kernel holds them.
std::vector<std::string> own_arguments();

}  // namespace framework::gtk
