// A context like the program's, for tests of the shell on the headless backend.
#pragma once

#include "app/config/context.hpp"
#include "app/config/permissions/permissions.hpp"
#include "platform/framework/config.hpp"

namespace desktop::testing {

// Builds a new context on each call, so a test may erase plug-in settings or rename windows
// without affecting another.
inline framework::Context test_context() {
    framework::Context c;
    c.config.product_name = std::string(config::kProductName);
    c.config.version = std::string(config::kVersion);
    c.config.identifier = std::string(config::kIdentifier);
    c.config.app.windows = {config::main_window()};
    c.config.app.security.csp = config::content_security_policy();
    c.config.plugins = config::plugin_settings();
    // Set apart from config.product_name: window titles and diagnostic lines read this one.
    c.package_info.name = std::string(config::kProductName);
    // Requires kVersion to parse as a semantic version, because the result is dereferenced
    // directly.
    c.package_info.version = *semver::parse(config::kVersion);
    // The grants are resolved against the same catalogue that the authority receives.
    c.authority = std::make_shared<const framework::acl::Authority>(config::permission_catalogue(),
                                                                    config::resolved_grants(config::permission_catalogue()));
    return c;
}

}  // namespace desktop::testing
