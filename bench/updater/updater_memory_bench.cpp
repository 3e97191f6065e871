// How much the resident set grows while a 50 MB update is downloaded,
// verified and installed, as a ratio to the archive's size: the archive is
// held in memory once, so the ratio should stay near 1 (target: at most 1.2).
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/plugins/updater/test_support.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace updater_plugin;
using namespace updater_plugin::testing;

// 52,428,800 bytes, which the report, counting 1e6 bytes to the MB, shows as about 52.4.
constexpr std::size_t kPayloadBytes = 50u << 20;

// Peak resident set size in bytes (VmHWM).
std::size_t peak_rss() {
    std::ifstream in("/proc/self/status");
    // The line reads like "VmHWM:   2048 kB". Dropping the six characters of the label leaves a
    // number that stoull reads past the blanks and up to the unit, here giving 2,097,152 bytes.
    // Without such a line the result is 0.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Lets the peak start again from the current resident set.
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

int fail(const std::string& text) {
    std::fprintf(stderr, "updater_memory_bench: %s\n", text.c_str());
    return 1;
}

}  // namespace

// Builds a signed release and an older installed bundle under one temporary directory, then
// measures only the download and the install. A failing step ends the run with status 1.
int main() {
    const fs::path root = make_temp_dir("qv-updater-bench-");
    auto server = TestServer::start(root);
    if (!server) return fail(server.error().text);
    auto key = make_signing_key(root, "bench");
    if (!key) return fail(key.error().text);

    // The directory name is repeated in the tar command below and has to stay the same there.
    const fs::path top = root / "src" / "quorvane-0.1.5533";
    write_file(top / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0755));
    write_file(top / kInstallMarker, "installed\n");
    fs::create_directories(top / "share");
    const fs::path archive = root / "app.tar.gz";
    // Random bytes do not compress, so the archive stays about as large as the payload. The shell
    // tools write it straight to disk, which keeps the payload out of this process's memory before
    // the measurement.
    if (auto r = run("head -c " + std::to_string(kPayloadBytes) + " /dev/urandom > " + quote((top / "share" / "payload.bin").string()) +
                     " && tar -C " + quote((root / "src").string()) + " -czf " + quote(archive.string()) + " quorvane-0.1.5533");
        !r)
        return fail(r.error().text);
    // The file name and version in this text match the archive and the manifest served below;
    // change them together.
    auto sig = sign(*key, archive, "timestamp:1700000000\tfile:app.tar.gz\tversion:0.1.5533");
    if (!sig) return fail(sig.error().text);
    (*server)->set_routes({
        {"/latest.json", {{"status", 200}, {"body", nlohmann::json{{"version", "0.1.5533"}, {"url", (*server)->url("/app.tar.gz")},
                                                                    {"signature", *sig}}.dump()}}},
        {"/app.tar.gz", {{"status", 200}, {"body_file", archive.string()}}},
    });
    const fs::path bundle = root / "opt" / "quorvane";
    write_file(bundle / "quorvane", "#!/bin/sh\necho old\n", fs::perms(0755));
    write_file(bundle / kInstallMarker, "installed\n");

    auto settings = read_settings({{"endpoints", {(*server)->url("/latest.json")}}, {"pubkey", key->pubkey_base64()}});
    if (!settings) return fail(settings.error().text);
    Options options;
    options.extra_ca_file = (*server)->ca_file().string();
    // The running version is one patch below the 0.1.5533 on offer, so that there is an update to
    // find.
    auto updater = make_updater(*settings, semver::parse("0.1.5532").value(), bundle / "quorvane", std::move(options));
    if (!updater) return fail(updater.error().text);
    auto update = check(*updater);
    // Two outcomes end the run here: the check itself failed, or it succeeded with an empty
    // result.
    if (!update || !*update) return fail(update ? "no update offered" : update.error().text);

    // The peak only rises, so without a reset a higher one from the setup would hide growth.
    // Resetting after the check also leaves that request out of the figure.
    if (!reset_peak_rss()) return fail("cannot reset the peak resident set size");
    const std::size_t before = peak_rss();
    std::size_t after_download = 0;
    {
        // The downloaded bytes stay alive through the install, so the second peak includes the
        // archive along with whatever installing adds.
        auto bytes = download(*updater, **update);
        if (!bytes) return fail(bytes.error().text);
        after_download = peak_rss();
        if (auto r = install(*updater, *bytes); !r) return fail(r.error().text);
    }
    const std::size_t after = peak_rss();
    const double archive_size = static_cast<double>(fs::file_size(archive));
    // Neither difference can wrap below zero, as the peak does not fall between the readings. A
    // growth of 55.0 MB on a 52.4 MB archive prints a ratio of 1.050; the target is only printed
    // and does not affect the exit status.
    const double growth = static_cast<double>(after - before);
    std::printf("archive %.1f MB; peak RSS growth %.1f MB after download and verification, %.1f MB after install; "
                "ratio %.3f (target <= 1.2)\n",
                archive_size / 1e6, static_cast<double>(after_download - before) / 1e6, growth / 1e6,
                growth / archive_size);
    std::error_code ec;
    // The server goes before the directory it was started on. The error code keeps a failed
    // removal from throwing after the result is printed.
    server->reset();
    fs::remove_all(root, ec);
    return 0;
}
