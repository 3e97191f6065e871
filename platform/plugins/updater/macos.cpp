/*
 * Works out where an installed macOS bundle lies and builds, purely as text, the commands that
 * replace it; nothing here runs a command or touches the disk. Paths are first quoted as shell
 * words and joined into one command, and that whole command is then quoted again as an AppleScript
 * literal. The two layers must be applied in that order, because AppleScript removes its own
 * escapes before the shell reads the rest.
 */
#include "platform/plugins/updater/macos.hpp"

#include "platform/plugins/updater/macos_swap_script.hpp"
#include "platform/base/text.hpp"

namespace updater_plugin::macos {

std::string_view swap_script() { return generated::kSwapScript; }

base::Result<std::filesystem::path> bundle_path_for(const std::filesystem::path& executable) {
    const std::filesystem::path dir = executable.parent_path();
    if (dir.empty()) return base::fail(std::string(kNoExtractPath));
    // Dropping two levels turns "/A/Q.app/Contents/MacOS" into "/A/Q.app".
    if (dir.string().find("Contents/MacOS") != std::string::npos) return dir.parent_path().parent_path();
    return dir;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : base::to_utf8_lossy(text)) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word reopened.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string applescript_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string admin_shell_command(const std::filesystem::path& extracted, const std::filesystem::path& bundle,
                                const std::filesystem::path& backup) {
    // After "swapped" the extracted path holds the old bundle, which is why that branch deletes
    // it. Any output other than the two known words ends with status 1.
    const std::string e = shell_quote(extracted.string()), b = shell_quote(bundle.string()),
                      k = shell_quote(backup.string());
    // A failed first move ends with status 1 as well: nothing was installed.
    return "out=$(" + std::string(kOsascript) + " -l JavaScript -e " + shell_quote(swap_script()) + " " + e + " " + b +
           " 2>/dev/null); if [ \"$out\" = swapped ]; then rm -rf " + e + "; elif [ \"$out\" = failed ]; then mv -f " +
           b + " " + k + " || exit 1; if ! mv -f " + e + " " + b + "; then mv -f " + k + " " + b +
           "; exit 1; fi; rm -rf " + k + "; else exit 1; fi";
}

std::string admin_applescript(std::string_view shell_command) {
    return "do shell script " + applescript_string(shell_command) + " with administrator privileges";
}

}  // namespace updater_plugin::macos
