// The whole attempt (check, download, verify, install) against a local HTTPS
// server, real minisign signatures and real archives made with tar.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include "platform/plugins/updater/test_support.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace updater_plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

constexpr const char* kCurrent = "0.1.5532";

class UpdaterIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new fs::path(make_temp_dir("qv-updater-it-"));
        auto server = TestServer::start(*root_);
        ASSERT_TRUE(server) << server.error().text;
        server_ = server->release();
        auto key = make_signing_key(*root_, "release");
        ASSERT_TRUE(key) << key.error().text;
        key_ = new SigningKey(*key);
        auto other = make_signing_key(*root_, "other");
        ASSERT_TRUE(other) << other.error().text;
        other_key_ = new SigningKey(*other);
    }
    static void TearDownTestSuite() {
        delete server_;
        fs::remove_all(*root_);
        delete root_;
        delete key_;
        delete other_key_;
    }

    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        case_dir_ = *root_ / name;
        fs::create_directories(case_dir_ / "tmp");
        // The install's working directory: the user's temporary directory.
        ::setenv("TMPDIR", (case_dir_ / "tmp").c_str(), 1);
        bundle_ = case_dir_ / "opt" / "quorvane";
        write_file(bundle_ / "quorvane", "#!/bin/sh\necho old\n", fs::perms(0755));
        write_file(bundle_ / "share" / "old.txt", "old data");
        fs::create_symlink("share/old.txt", bundle_ / "current");
        installed_digest_ = tree_digest(bundle_);
        prefix_ = "/" + name;
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // A new release tree packed with tar under a versioned top-level directory.
    fs::path make_archive(std::string_view version, std::string_view name = "app.tar.gz") {
        const fs::path src = case_dir_ / "src";
        const std::string top = "quorvane-" + std::string(version);
        write_file(src / top / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0755));
        write_file(src / top / "share" / "new.txt", "new data", fs::perms(0600));
        const fs::path archive = case_dir_ / name;
        EXPECT_TRUE(run("tar -C " + quote(src.string()) + " -czf " + quote(archive.string()) + " " + quote(top)));
        return archive;
    }

    std::string sign_for(const fs::path& archive, std::string_view signed_version, const SigningKey* key = nullptr) {
        auto sig = sign(key ? *key : *key_, archive, "timestamp:1700000000\tfile:app.tar.gz\tversion:" + std::string(signed_version));
        EXPECT_TRUE(sig) << sig.error().text;
        return sig.value_or("");
    }

    json release(std::string_view version, std::string_view archive_path, std::string_view signature) {
        return json{{"version", version}, {"notes", "notes"}, {"pub_date", "2024-05-01T10:00:00Z"},
                    {"platforms", {{"darwin-x86_64", {{"url", server_->url(archive_path)}, {"signature", signature}}}}}};
    }

    base::Result<Updater> updater(std::vector<std::string> endpoints, Options options = {}, bool trust_ca = true,
                                  std::string pubkey = "") {
        if (trust_ca) options.extra_ca_file = server_->ca_file().string();
        const json settings_json = {{"endpoints", endpoints}, {"pubkey", pubkey.empty() ? key_->pubkey_base64() : pubkey}};
        QV_ASSIGN_OR_RETURN(auto settings, read_settings(settings_json));
        return make_updater(settings, semver::parse(kCurrent).value(), bundle_ / "quorvane", std::move(options));
    }

    // One attempt as the shell runs it; true when an update was installed.
    static base::Result<bool> attempt(const Updater& u) {
        QV_ASSIGN_OR_RETURN(auto update, check(u));
        if (!update) return false;
        QV_ASSIGN_OR_RETURN(auto bytes, download(u, *update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}));
        QV_TRY(install(u, bytes));
        return true;
    }

    void expect_new_release_installed() {
        EXPECT_EQ(read_file(bundle_ / "quorvane"), "#!/bin/sh\necho new\n");
        EXPECT_EQ(read_file(bundle_ / "share" / "new.txt"), "new data");
        EXPECT_EQ(fs::status(bundle_ / "share" / "new.txt").permissions(), fs::perms(0600));
        EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0755));
        EXPECT_FALSE(fs::exists(bundle_ / "share" / "old.txt"));
        EXPECT_TRUE(fs::is_empty(case_dir_ / "tmp")) << "work directories left behind";
        EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), fs::directory_iterator()), 1);
    }

    void expect_untouched() {
        EXPECT_EQ(tree_digest(bundle_), installed_digest_);
        EXPECT_TRUE(fs::is_empty(case_dir_ / "tmp")) << "work directories left behind";
        EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), fs::directory_iterator()), 1);
    }

    static fs::path* root_;
    static TestServer* server_;
    static SigningKey* key_;
    static SigningKey* other_key_;
    fs::path case_dir_, bundle_;
    std::string installed_digest_, prefix_;
};

fs::path* UpdaterIntegration::root_ = nullptr;
TestServer* UpdaterIntegration::server_ = nullptr;
SigningKey* UpdaterIntegration::key_ = nullptr;
SigningKey* UpdaterIntegration::other_key_ = nullptr;

TEST_F(UpdaterIntegration, NothingNewer) {
    server_->set_routes({
        {prefix_ + "/204/darwin/latest.json", {{"status", 204}}},
        {prefix_ + "/same/darwin/latest.json", {{"status", 200}, {"body", release(kCurrent, "/x", "s").dump()}}},
        {prefix_ + "/older/darwin/latest.json", {{"status", 200}, {"body", release("v0.1.5000", "/x", "s").dump()}}},
    });
    for (const char* kind : {"/204", "/same", "/older"}) {
        auto u = updater({server_->url(prefix_ + kind + "/{{target}}/latest.json")});
        ASSERT_TRUE(u) << u.error().text;
        auto r = attempt(*u);
        ASSERT_TRUE(r) << kind << ": " << r.error().text;
        EXPECT_FALSE(*r) << kind;
    }
    expect_untouched();
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    const auto& last = requests.back()["headers"];
    EXPECT_EQ(last["Accept"], "application/json");
    EXPECT_EQ(last["User-Agent"], user_agent());
}

TEST_F(UpdaterIntegration, InstallsNewerReleaseBySwapping) {
    const fs::path archive = make_archive("0.1.5533");
    const std::string sig = sign_for(archive, "0.1.5533");
    server_->set_routes({
        {prefix_ + "/bad/latest.json", {{"status", 200}, {"body", json{{"version", "0.1.5533"}}.dump()}}},
        {prefix_ + "/latest.json", {{"status", 200}, {"body", release("v0.1.5533", prefix_ + "/app.tar.gz", sig).dump()}}},
        {prefix_ + "/app.tar.gz", {{"status", 200}, {"body_file", archive.string()}}},
    });
    // An unreachable endpoint and an invalid description first: the later valid one wins.
    auto u = updater({"https://127.0.0.1:1/latest.json", server_->url(prefix_ + "/bad/latest.json"),
                      server_->url(prefix_ + "/latest.json")});
    ASSERT_TRUE(u) << u.error().text;
    EXPECT_EQ(u->bundle_path, bundle_);
    auto update = check(*u);
    ASSERT_TRUE(update) << update.error().text;
    ASSERT_TRUE(*update);
    EXPECT_EQ((*update)->version, "0.1.5533");
    EXPECT_EQ((*update)->platform_key, "darwin-x86_64");
    std::size_t progressed = 0;
    std::optional<std::uint64_t> total;
    bool done = false;
    auto bytes = download(*u, **update, [&](std::size_t n, std::optional<std::uint64_t> t) { progressed += n; total = t; },
                          [&] { done = true; });
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(progressed, fs::file_size(archive));
    EXPECT_EQ(total, fs::file_size(archive));
    EXPECT_TRUE(done);
    const auto requests = server_->requests();
    EXPECT_EQ(requests.back()["headers"]["Accept"], "application/octet-stream");
    auto installed = install(*u, *bytes);
    ASSERT_TRUE(installed) << installed.error().text;
    expect_new_release_installed();
}

TEST_F(UpdaterIntegration, ReplacesWhenTheSwapIsNotSupported) {
    const fs::path archive = make_archive("0.1.5533");
    server_->set_routes({
        {prefix_ + "/latest.json", {{"status", 200}, {"body", json{{"version", "0.1.5533"}, {"url", server_->url(prefix_ + "/a.tgz")},
                                                                  {"signature", sign_for(archive, "0.1.5533")}}.dump()}}},
        {prefix_ + "/a.tgz", {{"status", 200}, {"body_file", archive.string()}}},
    });
    int swaps = 0;
    Options options;
    options.seams.exchange = [&](const fs::path&, const fs::path&) { return ++swaps, EXDEV; };
    options.seams.admin_move = [](const AdminMove&) -> base::Result<void> { return base::fail("unexpected admin step"); };
    auto u = updater({server_->url(prefix_ + "/latest.json")}, std::move(options));
    ASSERT_TRUE(u) << u.error().text;
    auto r = attempt(*u);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(*r);
    EXPECT_EQ(swaps, 1);
    expect_new_release_installed();
}

TEST_F(UpdaterIntegration, EveryFailureLeavesTheInstalledDirectoryAsItWas) {
    const fs::path good = make_archive("0.1.5533");
    const std::string good_sig = sign_for(good, "0.1.5533");
    const fs::path tampered = case_dir_ / "tampered.tar.gz";
    std::string bytes = read_file(good);
    bytes.back() ^= 0x01;
    write_file(tampered, bytes);
    const fs::path mismatched = make_archive("0.1.5533", "mismatch.tar.gz");
    const std::string mismatched_sig = sign_for(mismatched, "0.1.5534");
    const std::string other_sig = sign_for(good, "0.1.5533", other_key_);

    // An archive whose entry points outside the extraction directory.
    const fs::path evil_src = case_dir_ / "evil-src" / "quorvane-0.1.5533";
    write_file(evil_src / "quorvane", "new");
    fs::create_symlink(case_dir_ / "outside", evil_src / "escape");
    const fs::path evil = case_dir_ / "evil.tar.gz";
    ASSERT_TRUE(run("tar -C " + quote(evil_src.parent_path().string()) + " -czf " + quote(evil.string()) + " quorvane-0.1.5533"));
    const std::string evil_sig = sign_for(evil, "0.1.5533");

    json routes = json::object();
    // A release description and, unless `file` is empty, its archive.
    auto serve = [&](const std::string& name, const fs::path& file, const std::string& sig) {
        routes[prefix_ + "/" + name + ".json"] = {
            {"status", 200}, {"body", release("0.1.5533", prefix_ + "/" + name + ".tgz", sig).dump()}};
        if (!file.empty()) routes[prefix_ + "/" + name + ".tgz"] = {{"status", 200}, {"body_file", file.string()}};
    };
    serve("tampered", tampered, good_sig);
    serve("wrongkey", good, other_sig);
    serve("mismatch", mismatched, mismatched_sig);
    serve("missing", {}, good_sig);
    serve("escape", evil, evil_sig);
    serve("admin", good, good_sig);
    serve("tls", good, good_sig);
    routes[prefix_ + "/error.json"] = {{"status", 500}, {"body", "oops"}};
    routes[prefix_ + "/html.json"] = {{"status", 200}, {"body", "<html>not json</html>"}};
    server_->set_routes(routes);

    Options admin_refused;
    admin_refused.seams.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
    admin_refused.seams.admin_move = [](const AdminMove&) -> base::Result<void> {
        return base::fail("Failed to move the new app into place");
    };

    struct Case {
        const char* name;
        std::string endpoint;
        std::string expected;  // the whole text, or its start when `prefix_only`
        bool prefix_only = false;
        Options options = {};
        bool trust_ca = true;
    };
    std::vector<Case> cases;
    cases.push_back({"tampered archive", "/tampered.json", "Signature verification failed"});
    cases.push_back({"wrong key", "/wrongkey.json", "Signature key id is ", true});
    cases.push_back({"version mismatch", "/mismatch.json",
                     "The update was signed for version 0.1.5534 but the update endpoint announced version 0.1.5533. The "
                     "endpoint response may have been tampered with to force installing a different release."});
    cases.push_back({"404 download", "/missing.json", "`Download request failed with status: 404 Not Found`"});
    cases.push_back({"500 endpoint", "/error.json", "Could not fetch a valid release JSON from the remote"});
    cases.push_back({"non-JSON body", "/html.json", "error decoding response body: ", true});
    cases.push_back({"archive entry escaping", "/escape.json", "the archive entry `quorvane-0.1.5533/escape` would be "
                                                               "unpacked outside the extraction directory"});
    cases.push_back({"administrator step refused", "/admin.json", "Failed to move the new app into place", false,
                     admin_refused});
    cases.push_back({"untrusted certificate", "/tls.json", "error sending request for url (", true, {}, false});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = updater({server_->url(prefix_ + c.endpoint)}, std::move(c.options), c.trust_ca);
        ASSERT_TRUE(u) << u.error().text;
        auto r = attempt(*u);
        ASSERT_FALSE(r) << "succeeded";
        if (c.prefix_only)
            EXPECT_TRUE(r.error().text.starts_with(c.expected)) << r.error().text;
        else
            EXPECT_EQ(r.error().text, c.expected);
        expect_untouched();
        EXPECT_FALSE(fs::exists(case_dir_ / "outside"));
    }
}

}  // namespace
}  // namespace updater_plugin

namespace updater_plugin {
namespace {

// The administrator step moved the installed directory aside and then failed:
// the previous version is kept beside it under the " (previous version)" name.
TEST_F(UpdaterIntegration, KeepsThePreviousVersionWhenItCannotBePutBack) {
    const fs::path archive = make_archive("0.1.5533");
    server_->set_routes({
        {prefix_ + "/latest.json", {{"status", 200}, {"body", release("0.1.5533", prefix_ + "/a.tgz", sign_for(archive, "0.1.5533")).dump()}}},
        {prefix_ + "/a.tgz", {{"status", 200}, {"body_file", archive.string()}}},
    });
    Options options;
    options.seams.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
    options.seams.admin_move = [](const AdminMove& move) -> base::Result<void> {
        fs::rename(move.bundle, move.backup);
        return base::fail("Failed to move the new app into place");
    };
    auto u = updater({server_->url(prefix_ + "/latest.json")}, std::move(options));
    ASSERT_TRUE(u) << u.error().text;
    auto r = attempt(*u);
    ASSERT_FALSE(r);
    const fs::path kept = bundle_.parent_path() / "quorvane (previous version)";
    EXPECT_EQ(r.error().text,
              "failed to install the update and to restore the previous app, which was left at " + kept.string());
    EXPECT_FALSE(fs::exists(bundle_));
    EXPECT_EQ(tree_digest(kept), installed_digest_);
    EXPECT_TRUE(fs::is_empty(case_dir_ / "tmp")) << "work directories left behind";
}

}  // namespace
}  // namespace updater_plugin
