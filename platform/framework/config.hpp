// The application context as the framework keeps it: the configuration record,
// the package information, the permission authority and the assets. Built once
// at start and only read afterwards, from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/acl/authority.hpp"
#include "platform/framework/assets/embedded_assets.hpp"
#include "platform/framework/csp.hpp"
#include "platform/semver/semver.hpp"
#include "platform/url/url.hpp"

namespace framework {

using Json = nlohmann::json;  // objects keep their keys in ascending order

struct Position {
    double x = 0;
    double y = 0;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    bool create = true;
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool fullscreen = false;
    bool always_on_top = false;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    std::optional<Position> traffic_light_position;
};

struct SecurityConfig {
    std::optional<Csp> csp;
    // Directives the asset protocol serves as written: it adds no hashes to them.
    std::vector<std::string> csp_directives_left_as_written;
    bool dev_csp = false;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    bool isolation = false;
    std::vector<std::string> capabilities;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct AppConfig {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool tray_icon = false;
    bool macos_private_api = false;
    bool with_global_api = false;
};

// The frontend is a directory of built assets or a URL the window loads.
using Frontend = std::variant<std::string, url::Url>;

struct BuildConfig {
    std::optional<url::Url> dev_url;
    Frontend frontend = std::string("dist");
};

struct BundleConfig {
    std::vector<std::string> icons;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    AppConfig app;
    BuildConfig build;
    BundleConfig bundle;
    std::map<std::string, Json> plugins;  // plug-in name to its settings
};

struct PackageInfo {
    std::string name;
    semver::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// A raw RGBA image referencing data fixed in the program.
struct Icon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Context {
    Config config;
    PackageInfo package_info;
    std::optional<Icon> app_icon;
    Icon default_window_icon;
    std::shared_ptr<const acl::Authority> authority;
    std::shared_ptr<const assets::EmbeddedAssets> assets;
};

}  // namespace framework
