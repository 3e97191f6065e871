/*
 * Assembles the framework::Context that the desktop app starts from. make_context() fills a Config
 * from the window, content policy and plugin helpers, parses the development URL and the version,
 * and builds the permission authority from the catalogue and its grants. Either parse can fail,
 * and the error is then returned in place of a context. Only after both have succeeded are the
 * finished parts moved into the result.
 */
#include "app/config/context.hpp"

#include <random>
#include <source_location>

#include "app/config/permissions/permissions.hpp"
#include "app/config/settings.hpp"

namespace config {

namespace {

// The asset scheme the page is served from and the command-bridge scheme.
constexpr std::string_view kBridgeScheme = "ipc:";
constexpr std::string_view kBridgeLocalHost = "http://ipc.localhost";
// The wildcard stands for the leading part of the host name, so any such endpoint in the region
// matches, but not one in another region.
constexpr std::string_view kRealtimeRegionA = "wss://*.appsync-realtime-api.eu-central-1.amazonaws.com";
constexpr std::string_view kRealtimeRegionB = "wss://*.appsync-realtime-api.us-east-1.amazonaws.com";
constexpr std::string_view kBucketsRegionA = "https://*.s3.eu-central-1.amazonaws.com";
constexpr std::string_view kBucketsRegionB = "https://*.s3.us-east-1.amazonaws.com";
constexpr std::string_view kAnalyticsEu = "https://api.eu.amplitude.com";
constexpr std::string_view kDevServer = "http://localhost:8081";

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        // The space goes before each part once there is some text, so {"'self'", "blob:"} gives
        // "'self' blob:" with no space at either end.
        if (!out.empty()) out.push_back(' ');
        out.append(p);
    }
    return out;
}

// The default argument is evaluated where required() is called, so the message names the failing
// line in make_context(), not this one.
base::Error required(const base::Error& e, std::source_location at = std::source_location::current()) {
    return {"a required result was an error: " + e.text + " at " + at.file_name() + ":" + std::to_string(at.line())};
}

}  // namespace

framework::WindowConfig main_window() {
    framework::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.create = true;
    w.title = std::string(kProductName);
    w.width = 1280;
    w.height = 800;
    w.min_width = 960;
    w.min_height = 600;
    w.visible = false;  // revealed by the shell once maximized
    w.decorations = true;
    w.title_bar_style = framework::TitleBarStyle::Overlay;
    w.hidden_title = true;
    w.traffic_light_position = framework::Position{16, 17};
    return w;
}

framework::Csp content_security_policy() {
    // Seeded at random, so the directives' order varies from run to run.
    framework::Csp csp(16, framework::SeededHash{std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)});
    // Shared by img-src and media-src. connect-src names the same two constants itself, so a new
    // region has to be added in both places.
    const std::string buckets = join({kBucketsRegionA, kBucketsRegionB});
    csp.emplace("base-uri", "'self'");
    // Covers fetch calls and WebSockets alike, hence the wss: hosts beside the https: ones and the
    // two forms of the command bridge.
    csp.emplace("connect-src", join({"'self'", kBridgeScheme, kBridgeLocalHost, settings::kApiOrigin, kRealtimeRegionA,
                                     kRealtimeRegionB, kBucketsRegionA, kBucketsRegionB, kAnalyticsEu, "blob:", "data:"}));
    // The fallback for fetch directives not listed here. base-uri, form-action and frame-ancestors
    // do not fall back to it, so they need entries of their own.
    csp.emplace("default-src", "'self'");
    csp.emplace("font-src", "'self' data:");
    csp.emplace("form-action", "'self'");
    csp.emplace("frame-ancestors", "'none'");
    csp.emplace("frame-src", join({"'self'", settings::kSandboxOrigin}));
    csp.emplace("img-src", join({"'self'", "data:", "blob:", buckets, settings::kAssetOrigin}));
    csp.emplace("media-src", join({"'self'", "blob:", buckets}));
    csp.emplace("object-src", "'none'");
    // 'wasm-unsafe-eval' lets WebAssembly compile while JavaScript eval stays blocked.
    csp.emplace("script-src", "'self' 'wasm-unsafe-eval'");
    csp.emplace("style-src", "'self' 'unsafe-inline'");
    csp.emplace("worker-src", "'self' blob:");
    return csp;
}

std::map<std::string, framework::Json> plugin_settings() {
    std::map<std::string, framework::Json> plugins;
    plugins["deep-link"] = {{"desktop", {{"schemes", {"quorvane-desktop"}}}}};
    plugins["updater"] = {{"endpoints", {std::string(settings::kUpdaterEndpoint)}},
                          {"pubkey", std::string(settings::kUpdaterPubkey)}};
    return plugins;
}

base::Result<framework::Context> make_context(framework::assets::AssetTable assets, framework::Icon icon) {
    framework::Config config;
    config.product_name = std::string(kProductName);
    config.version = std::string(kVersion);
    config.identifier = std::string(kIdentifier);
    config.app.windows = {main_window()};
    config.app.security.csp = content_security_policy();
    // Browsers ignore 'unsafe-inline' once a directive also holds a nonce or hash, so adding one
    // to style-src would block inline styles. The name must match the key used in
    // content_security_policy().
    config.app.security.csp_directives_left_as_written = {"style-src"};

    auto dev_url = url::Url::parse(kDevServer);
    // The input is a constant, so an error here points to a bad edit of kDevServer, not to the
    // user's environment.
    if (!dev_url) return std::unexpected(required(dev_url.error()));
    config.build.dev_url = std::move(*dev_url);
    config.build.frontend = std::string(settings::kFrontendDir);

    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.plugins = plugin_settings();

    auto owned_assets = std::make_shared<const framework::assets::EmbeddedAssets>(assets);

    // The same constant goes into config.version as text; here it must also be a valid semantic
    // version, or no context is made.
    auto version = semver::parse(kVersion);
    if (!version) return std::unexpected(required(version.error()));
    framework::PackageInfo package{std::string(kProductName), std::move(*version), "Vantorell",
                                   "Quorvane desktop app", "quorvane-desktop"};

    framework::acl::Catalogue catalogue = permission_catalogue();
    // The grants are resolved from the catalogue before the next line moves it away; swapping the
    // two would read a moved-from object.
    framework::acl::ResolvedGrants grants = resolved_grants(catalogue);
    auto authority = std::make_shared<const framework::acl::Authority>(std::move(catalogue), std::move(grants));

    framework::Context context;
    // The locals are moved from here on and must not be read again.
    context.config = std::move(config);
    context.package_info = std::move(package);
    context.default_window_icon = icon;
    context.authority = std::move(authority);
    context.assets = std::move(owned_assets);
    return context;
}

}  // namespace config
