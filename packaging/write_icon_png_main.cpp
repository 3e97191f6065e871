// qv_write_icon_png <out.png>: the default window icon the asset generator
// embeds in the program, as the PNG the desktop entry's icon theme holds.
#include <filesystem>
#include <fstream>
#include <string>

#include "app/config/assets/asset_gen.hpp"
#include "packaging/icon_png.hpp"
#include "platform/base/diagnostics.hpp"

int main(int argc, char** argv) {
    namespace assets = app::config::assets;
    if (argc != 2) {
        base::write_line("usage: qv_write_icon_png <out.png>");
        return 2;
    }
    const std::filesystem::path out_path = argv[1];
    const auto icon = assets::draw_icon();
    auto png = packaging::encode_png(icon, assets::kIconWidth, assets::kIconHeight);
    if (!png) {
        base::write_line("qv_write_icon_png: " + png.error().text);
        return 1;
    }
    // Beside the target, then renamed: an interrupted build leaves no half file.
    const std::filesystem::path temporary = out_path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        out.close();
        if (!out) {
            base::write_line("qv_write_icon_png: cannot write " + temporary.string());
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, out_path, ec);
    if (ec) {
        base::write_line("qv_write_icon_png: cannot rename " + temporary.string() + ": " + ec.message());
        return 1;
    }
    return 0;
}
