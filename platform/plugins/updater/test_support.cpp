/*
 * Gives tests real files, real signatures and a live local web server. Small shell and file
 * helpers do the groundwork, and the server and minisign functions are built on them: command
 * lines go through run with their paths wrapped by quote, files through write_file and read_file.
 * A TestServer exchanges files with its Python child process, routes going in and logged requests
 * coming out, and a pipe carries the port number once at start. Its destructor ends the child, so
 * the object must outlive the requests made to it.
 */
#include "platform/plugins/updater/test_support.hpp"

#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace updater_plugin::testing {

base::Result<void> run(const std::string& command) {
    const int status = std::system(command.c_str());
    // WEXITSTATUS means something only after a normal exit, so a command killed by a signal is
    // caught by WIFEXITED first. The message prints the raw wait status: on Linux, exit code 1
    // shows as 256.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return base::fail("command failed (status " + std::to_string(status) + "): " + command);
    return {};
}

std::string quote(std::string_view text) {
    std::string out = "'";
    // A single-quoted shell word cannot contain a single quote, so each one closes the word, adds
    // an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view content, fs::perms perms) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the permissions are set. Setting them explicitly makes the mode independent of the umask and
    // of a file that existed before.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    fs::permissions(path, perms);
}

std::string base64(std::string_view bytes) {
    // The length libsodium reports includes the terminating NUL: three input bytes give 5, and the
    // string is cut to 4 below.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

fs::path make_temp_dir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    return fs::path(::mkdtemp(tmpl.data()));
}

std::string tree_digest(const fs::path& root) {
    std::vector<std::string> records;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status looks at the entry itself, so a link is recorded as a link with its
        // target text and not as the file it points to.
        const auto status = it->symlink_status();
        std::string record = fs::relative(it->path(), root).string() + "\n" +
                             std::to_string(static_cast<int>(status.type())) + "\n" +
                             std::to_string(static_cast<int>(status.permissions())) + "\n";
        if (status.type() == fs::file_type::symlink)
            record += fs::read_symlink(it->path()).string();
        else if (status.type() == fs::file_type::regular)
            record += read_file(it->path());
        records.push_back(std::move(record));
    }
    // Directory iteration has no specified order, so sorting is what makes equal trees give equal
    // digests.
    std::sort(records.begin(), records.end());
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (const auto& r : records) {
        // The length prefix keeps record boundaries in the hash. Without it the records "ab", "c"
        // and "a", "bc" would feed the same bytes; with it they become "2:ab1:c" and "1:a2:bc".
        const std::string length = std::to_string(r.size()) + ":";
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(length.data()), length.size());
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(r.data()), r.size());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

base::Result<std::unique_ptr<TestServer>> TestServer::start(const fs::path& root, bool tls) {
    if (sodium_init() < 0) return base::fail("libsodium failed to initialise");
    // Requests to the local server must not go through a proxy of the environment.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The plain server gets its own directory so that it can share a root with a TLS server
    // without overwriting that one's routes and log.
    const fs::path dir = tls ? root : root / "plain";
    fs::create_directories(dir);
    if (tls) QV_TRY(run(quote(QV_UPDATER_TESTDATA "/make_test_ca.sh") + " " + quote(dir.string())));
    std::unique_ptr<TestServer> server(new TestServer());
    server->tls_ = tls;
    server->ca_file_ = dir / "ca.pem";
    server->routes_file_ = dir / "routes.json";
    server->log_file_ = dir / "requests.log";
    // The routes and log files are created before the fork, so the child finds both when it
    // starts.
    server->set_routes(nlohmann::json::object());
    write_file(server->log_file_, "");

    int out[2];
    if (::pipe(out) != 0) return base::fail("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) return base::fail("fork failed");
    if (pid == 0) {
        // The server ends with the test, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const std::string script = QV_UPDATER_TESTDATA "/update_server.py";
        const std::string cert = tls ? (dir / "server.pem").string() : "-", key = tls ? (dir / "server.key").string() : "-";
        const std::string routes = server->routes_file_.string(), log = server->log_file_.string();
        ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), routes.c_str(), log.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Recorded before the port is read, so that a failed start below still ends and reaps the
    // child through the destructor.
    server->pid_ = pid;
    // The child announces its port as one line of digits, for example "43817". The loop also ends
    // at end of file, which the parent can see only because it closed its own write end; a child
    // that exits early therefore gives an empty line instead of a hang.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
        return base::fail("the test server did not start");
    server->port_ = static_cast<std::uint16_t>(std::stoi(line));
    return server;
}

TestServer::~TestServer() {
    // The check matters because pid_ stays -1 until a child exists, and kill(-1) would signal
    // every process the user may signal. Waiting afterwards leaves no zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string TestServer::url(std::string_view path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

void TestServer::set_routes(const nlohmann::json& routes) const {
    // The new file lies in the same directory because rename replaces its target atomically only
    // within one file system.
    const fs::path next = routes_file_.string() + ".next";
    write_file(next, routes.dump());
    fs::rename(next, routes_file_);  // the server never reads half a file
}

std::vector<nlohmann::json> TestServer::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log_file_));
    // The log holds one JSON value per line and is read again from the start on each call. A line
    // that is not valid JSON makes parse throw.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

base::Result<SigningKey> make_signing_key(const fs::path& dir, std::string_view name) {
    SigningKey key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key")};
    // -f overwrites an existing key pair of the same name, and the empty standard input keeps the
    // tool from waiting for an answer.
    QV_TRY(run("minisign -G -W -f -p " + quote(key.public_file.string()) + " -s " + quote(key.secret_file.string()) +
               " </dev/null >/dev/null 2>&1"));
    return key;
}

base::Result<std::string> sign(const SigningKey& key, const fs::path& file, std::string_view trusted_comment,
                               bool legacy) {
    // The signature is written beside the signed file, so signing the same file again replaces the
    // earlier one.
    const fs::path sig = file.string() + ".minisig";
    QV_TRY(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quote(key.secret_file.string()) + " -m " +
               quote(file.string()) + " -x " + quote(sig.string()) + " -t " + quote(trusted_comment) +
               " </dev/null >/dev/null 2>&1"));
    return base64(read_file(sig));
}

}  // namespace updater_plugin::testing
