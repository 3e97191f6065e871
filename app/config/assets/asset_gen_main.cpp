// qv_asset_gen --frontend <dir> --cpp <out.cpp> --blob <out.bin> --symbol <name>
//              [--quality <0..11>] [--jobs <n>]
#include <charconv>
#include <string>
#include <string_view>

#include "app/config/assets/asset_gen.hpp"
#include "platform/base/diagnostics.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: qv_asset_gen --frontend <dir> --cpp <out.cpp> --blob <out.bin> --symbol <name> "
    "[--quality <0..11>] [--jobs <n>]";

// Succeeds only when the whole text is a number that fits the type. "5x" stops at the x, so end
// falls short and the result is false; "-1" fails for the unsigned jobs. The range is not checked
// here: quality 12 parses and is then refused by generate().
bool parse_number(std::string_view text, auto& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    app::config::assets::GeneratorOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Every flag takes a value, so a flag in last place is a usage error. This check also
        // keeps argv[++i] below within the arguments.
        if (i + 1 >= argc) {
            base::write_line(kUsage);
            return 2;
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (flag == "--frontend") {
            options.frontend = value;
        } else if (flag == "--cpp") {
            options.cpp_out = value;
        } else if (flag == "--blob") {
            options.blob_out = value;
        } else if (flag == "--symbol") {
            options.symbol = value;
        } else if (flag == "--quality") {
            ok = parse_number(value, options.quality);
        } else if (flag == "--jobs") {
            ok = parse_number(value, options.jobs);
        } else {
            ok = false;
        }
        if (!ok) {
            base::write_line(kUsage);
            return 2;
        }
    }
    // These four have no usable default, unlike quality and jobs. An empty value counts as
    // missing.
    if (options.frontend.empty() || options.cpp_out.empty() || options.blob_out.empty() || options.symbol.empty()) {
        base::write_line(kUsage);
        return 2;
    }
    // Exit code 1 means generation failed, 2 a bad command line.
    if (auto result = app::config::assets::generate(options); !result) {
        base::write_line("qv_asset_gen: " + result.error().text);
        return 1;
    }
    return 0;
}
