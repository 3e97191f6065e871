// Helpers shared by the updater's integration test and its memory benchmark:
// a local HTTPS server with a CA made at test time, minisign keys and
// signatures made with the minisign tool, and a digest of a directory tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.hpp"

namespace updater_plugin::testing {

namespace fs = std::filesystem;

// Runs a /bin/sh command line; fails with its text and exit status.
[[nodiscard]] base::Result<void> run(const std::string& command);
std::string quote(std::string_view text);  // a single-quoted shell word

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content, fs::perms perms = fs::perms(0644));
std::string base64(std::string_view bytes);
fs::path make_temp_dir(std::string_view prefix);

// SHA-256 over every entry's relative path, type, permissions and content or link target.
std::string tree_digest(const fs::path& root);

class TestServer {
public:
    // Makes a CA and a certificate in `dir`, and starts the server there;
    // without `tls` a plain HTTP server, with its files in dir/plain.
    static base::Result<std::unique_ptr<TestServer>> start(const fs::path& dir, bool tls = true);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string url(std::string_view path) const;  // "https://127.0.0.1:<port>" + path (http without TLS)
    const fs::path& ca_file() const { return ca_file_; }
    void set_routes(const nlohmann::json& routes) const;
    std::vector<nlohmann::json> requests() const;  // path and headers of each request so far

private:
    TestServer() = default;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool tls_ = true;
    fs::path ca_file_, routes_file_, log_file_;
};

struct SigningKey {
    fs::path public_file;
    fs::path secret_file;
    std::string pubkey_base64() const { return base64(read_file(public_file)); }
};

// `minisign -G -W`: a key without password.
[[nodiscard]] base::Result<SigningKey> make_signing_key(const fs::path& dir, std::string_view name);

// `minisign -S`: the signature file's text, Base64-encoded as the release description carries it.
[[nodiscard]] base::Result<std::string> sign(const SigningKey& key, const fs::path& file, std::string_view trusted_comment,
                                             bool legacy = false);

}  // namespace updater_plugin::testing
