// The whole attempt (check, download, verify, install) against a local HTTPS
// server, real minisign signatures and real archives made with tar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/plugins/updater/test_support.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace updater_plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing;

// Drives the updater end to end and judges it by what is left on disk. The fixture gives each test
// its own directory holding an old installation and a temporary work area, while the servers and
// signing keys are shared by the whole suite. A typical test packs an archive, signs it, publishes
// routes, builds an Updater and runs the attempt, then compares the bundle with the digest taken
// when the old version was laid down, or with the new release's files. install_old must run before
// the Updater is built, since it sets the bundle path. Install seams stand in for system calls to
// force failures that are hard to produce.
constexpr const char* kCurrent = "0.1.5532";
// The same key is used when a description is written and when the check's result is compared, so
// both sides name the architecture of this build.
const std::string kPlatformKey = "linux-" + std::string(kBuildArch);

// A file system mounted for one test and detached again; where mount(2) is
// refused (not root), the test skips.
class Mount {
public:
    // The target directory is created first because mount(2) needs an existing mount point. A
    // refused mount does not fail here; the caller asks mounted() and decides.
    Mount(const char* source, const fs::path& target, const char* type, unsigned long flags, const char* data) {
        fs::create_directories(target);
        // target_ is filled in only on success, so a non-empty path doubles as the mounted flag
        // and the destructor never detaches something that was not mounted here.
        if (::mount(source, target.c_str(), type, flags, data) == 0) target_ = target;
        else error_ = std::strerror(errno);
    }
    ~Mount() {
        // MNT_DETACH takes the mount out of the tree at once even if something still has a file
        // open on it. A mount left in place would make the suite's final remove_all fail on a busy
        // mount point.
        if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return !target_.empty(); }
    const std::string& error() const { return error_; }

private:
    fs::path target_;
    std::string error_;
};

// GoogleTest builds a new fixture object for each test, so what is costly to set up lives in
// static pointers owned by the suite, and what a test changes lives in plain members filled by
// SetUp.
class UpdaterIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before anything that can fail, because the servers and keys below are created inside
        // this directory and TearDownTestSuite dereferences the pointer even when a later ASSERT
        // has cut the setup short.
        root_ = new fs::path(make_temp_dir("qv-updater-it-"));
        auto server = TestServer::start(*root_);
        ASSERT_TRUE(server) << server.error().text;
        // Ownership moves to the static raw pointer; TearDownTestSuite deletes it.
        server_ = server->release();
        auto plain = TestServer::start(*root_, /*tls=*/false);
        ASSERT_TRUE(plain) << plain.error().text;
        plain_ = plain->release();
        auto key = make_signing_key(*root_, "release");
        ASSERT_TRUE(key) << key.error().text;
        key_ = new SigningKey(*key);
        // A second key that the updater is not configured with, for a signature that is well
        // formed but comes from the wrong signer.
        auto other = make_signing_key(*root_, "other");
        ASSERT_TRUE(other) << other.error().text;
        other_key_ = new SigningKey(*other);
    }
    static void TearDownTestSuite() {
        // The servers go before the directory they were started with, and root_ itself is deleted
        // only after its path has been used. Deleting a pointer that is still null after a failed
        // setup does nothing.
        delete server_;
        delete plain_;
        fs::remove_all(*root_);
        delete root_;
        delete key_;
        delete other_key_;
    }

    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Test names are unique within the suite, so neither the directories nor the URL paths
        // built from the name collide between tests.
        case_dir_ = *root_ / name;
        fs::create_directories(case_dir_ / "tmp");
        // The install's working directory: the user's temporary directory.
        ::setenv("TMPDIR", (case_dir_ / "tmp").c_str(), 1);
        // Placed one level down in opt, which holds nothing else, so that counting the entries of
        // the parent directory reveals anything an install leaves beside the bundle.
        install_old(case_dir_ / "opt" / "quorvane");
        prefix_ = "/" + name;
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // The installed version, as an installation leaves it: program, data, a
    // link and the marker.
    void install_old(const fs::path& bundle) {
        bundle_ = bundle;
        // Some tests call this again in a loop after an earlier round replaced or moved the tree.
        // Starting from nothing keeps files of that round out of the digest and lets
        // create_symlink succeed, as it throws when the name exists.
        fs::remove_all(bundle_);
        write_file(bundle_ / "quorvane", "#!/bin/sh\necho old\n", fs::perms(0755));
        write_file(bundle_ / "share" / "old.txt", "old data");
        write_file(bundle_ / kInstallMarker, "installed\n");
        // The target is relative to the link, so it still resolves inside the bundle when the
        // whole directory is renamed.
        fs::create_symlink("share/old.txt", bundle_ / "current");
        // Taken last, once the whole tree is in place; this is the baseline expect_untouched
        // compares with. A test that adds files to the bundle afterwards would have to take it
        // again.
        installed_digest_ = tree_digest(bundle_);
    }

    // A new release tree packed with tar under a versioned top-level directory.
    fs::path make_archive(std::string_view version, std::string_view name = "app.tar.gz") {
        // For version 0.1.5533 the tree is src/quorvane-0.1.5533, and tar is run from src so that
        // entries start with that directory name. A second call with the same version rewrites the
        // same tree and only the archive's name differs.
        const fs::path src = case_dir_ / "src";
        const std::string top = "quorvane-" + std::string(version);
        write_file(src / top / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0755));
        // The unusual mode 0600 is there to be checked after the install: it shows that
        // permissions come from the archive and not from a default.
        write_file(src / top / "share" / "new.txt", "new data", fs::perms(0600));
        write_file(src / top / kInstallMarker, "installed\n");
        const fs::path archive = case_dir_ / name;
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // so cannot be used in a function that returns one. The same holds for the other helpers
        // with a result.
        EXPECT_TRUE(run("tar -C " + quote(src.string()) + " -czf " + quote(archive.string()) + " " + quote(top)));
        return archive;
    }

    // An archive of exactly these entries of `src`, in this order.
    fs::path make_tar(const fs::path& src, const std::vector<std::string>& entries, std::string_view name) {
        const fs::path archive = case_dir_ / name;
        std::string list = entries.empty() ? " -T /dev/null" : "";  // tar refuses an empty list otherwise
        for (const auto& e : entries) list += " " + quote(e);
        // With --no-recursion a directory entry adds the directory alone, so its files must be
        // listed one by one. That gives a test control over what is missing and over the order in
        // which the extractor meets the entries.
        EXPECT_TRUE(run("tar -C " + quote(src.string()) + " --no-recursion -czf " + quote(archive.string()) + list));
        return archive;
    }

    std::string sign_for(const fs::path& archive, std::string_view signed_version, const SigningKey* key = nullptr) {
        // The version is part of the signed comment and is passed separately from the announced
        // one, so a test can make the two disagree. The file field stays app.tar.gz whatever the
        // archive is called. Without a key argument the suite's release key signs.
        auto sig = sign(key ? *key : *key_, archive, "timestamp:1700000000\tfile:app.tar.gz\tversion:" + std::string(signed_version));
        EXPECT_TRUE(sig) << sig.error().text;
        // An empty string lets the test run on after the failure has been recorded, instead of
        // reading a value that does not exist.
        return sig.value_or("");
    }

    json release(std::string_view version, std::string_view archive_path, std::string_view signature) {
        // The form with a platforms map: URL and signature sit under this build's key. Some tests
        // write the flat form instead, with url and signature at the top level.
        return json{{"version", version}, {"notes", "notes"}, {"pub_date", "2024-05-01T10:00:00Z"},
                    {"platforms", {{kPlatformKey, {{"url", server_->url(archive_path)}, {"signature", signature}}}}}};
    }

    // Settings take the same route as real ones, through read_settings, with the release key
    // unless another is given. With trust_ca false the local server's certificate authority is not
    // added, so its certificate cannot be verified.
    base::Result<Updater> updater(std::vector<std::string> endpoints, Options options = {}, bool trust_ca = true,
                                  std::string pubkey = "") {
        if (trust_ca) options.extra_ca_file = server_->ca_file().string();
        const json settings_json = {{"endpoints", endpoints}, {"pubkey", pubkey.empty() ? key_->pubkey_base64() : pubkey}};
        QV_ASSIGN_OR_RETURN(auto settings, read_settings(settings_json));
        // The updater is told the path of the program, not of the directory to replace; it derives
        // the bundle from it. bundle_ is read at this moment, so a later install_old elsewhere
        // does not reach an Updater already built.
        return make_updater(settings, semver::parse(kCurrent).value(), bundle_ / "quorvane", std::move(options));
    }

    // Serves `archive`, signed, as release 0.1.5533 and runs one attempt against it.
    base::Result<bool> attempt_release(const fs::path& archive, Options options = {}) {
        // The archive is always served as release.tgz, whatever its name on disk, and the
        // signature is made here over the file as it is now. The archive must therefore be
        // finished before this call.
        server_->set_routes({
            {prefix_ + "/release.json",
             {{"status", 200},
              {"body", release("0.1.5533", prefix_ + "/release.tgz", sign_for(archive, "0.1.5533")).dump()}}},
            {prefix_ + "/release.tgz", {{"status", 200}, {"body_file", archive.string()}}},
        });
        QV_ASSIGN_OR_RETURN(auto u, updater({server_->url(prefix_ + "/release.json")}, std::move(options)));
        return attempt(u);
    }

    // One attempt as the shell runs it; true when an update was installed.
    static base::Result<bool> attempt(const Updater& u) {
        QV_ASSIGN_OR_RETURN(auto update, check(u));
        // No update is a success with the value false, distinct from an error, so callers test the
        // result first and its value second.
        if (!update) return false;
        QV_ASSIGN_OR_RETURN(auto bytes, download(u, *update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {}));
        // The downloaded bytes stay in memory and go straight to install, so an attempt has no
        // archive file of its own to clean up in these tests.
        QV_TRY(install(u, bytes));
        return true;
    }

    void expect_new_release_installed() {
        EXPECT_EQ(read_file(bundle_ / "quorvane"), "#!/bin/sh\necho new\n");
        EXPECT_EQ(read_file(bundle_ / "share" / "new.txt"), "new data");
        EXPECT_EQ(fs::status(bundle_ / "share" / "new.txt").permissions(), fs::perms(0600));
        EXPECT_EQ(fs::status(bundle_).permissions(), fs::perms(0755));
        // The old data file must be gone: the new tree replaces the directory and is not merged
        // into it.
        EXPECT_FALSE(fs::exists(bundle_ / "share" / "old.txt"));
        EXPECT_TRUE(fs::is_empty(case_dir_ / "tmp")) << "work directories left behind";
        // Exactly one entry, the bundle itself, may remain in the parent. A backup or a work
        // directory beside the installation would raise the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), fs::directory_iterator()), 1);
    }

    void expect_untouched() {
        // The digest covers the bundle; the two checks after it cover both places where work
        // directories may be made, so a failed install must also clean up behind itself.
        EXPECT_EQ(tree_digest(bundle_), installed_digest_);
        EXPECT_TRUE(fs::is_empty(case_dir_ / "tmp")) << "work directories left behind";
        EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), fs::directory_iterator()), 1);
    }

    static fs::path* root_;
    static TestServer* server_;
    static TestServer* plain_;
    static SigningKey* key_;
    static SigningKey* other_key_;
    fs::path case_dir_, bundle_;
    std::string installed_digest_, prefix_;
};

fs::path* UpdaterIntegration::root_ = nullptr;
TestServer* UpdaterIntegration::server_ = nullptr;
TestServer* UpdaterIntegration::plain_ = nullptr;
SigningKey* UpdaterIntegration::key_ = nullptr;
SigningKey* UpdaterIntegration::other_key_ = nullptr;

TEST_F(UpdaterIntegration, NothingNewer) {
    // The request names this build's own platform.
    const std::string platform = "/linux/" + std::string(kBuildArch) + "/dir/latest.json";
    // Three ways of having nothing to offer: an empty 204, the running version 0.1.5532 itself,
    // and 0.1.5000, which is lower. The URL and signature are mere fillers, since no download
    // follows.
    server_->set_routes({
        {prefix_ + "/204" + platform, {{"status", 204}}},
        {prefix_ + "/same" + platform, {{"status", 200}, {"body", release(kCurrent, "/x", "s").dump()}}},
        {prefix_ + "/older" + platform, {{"status", 200}, {"body", release("v0.1.5000", "/x", "s").dump()}}},
    });
    for (const char* kind : {"/204", "/same", "/older"}) {
        // The routes exist only under the expanded path, so a placeholder filled in wrongly would
        // miss them. {{target}} must become linux, {{arch}} the build's architecture and
        // {{bundle_type}} dir.
        auto u = updater({server_->url(prefix_ + kind + "/{{target}}/{{arch}}/{{bundle_type}}/latest.json")});
        ASSERT_TRUE(u) << u.error().text;
        auto r = attempt(*u);
        ASSERT_TRUE(r) << kind << ": " << r.error().text;
        EXPECT_FALSE(*r) << kind;
    }
    expect_untouched();
    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    // The last request logged is the check of the older release, because an attempt that finds
    // nothing newer stops before any download.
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
    // The description announces v0.1.5533; the leading v is dropped when the version is parsed.
    EXPECT_EQ((*update)->version, "0.1.5533");
    EXPECT_EQ((*update)->platform_key, kPlatformKey);
    std::size_t progressed = 0;
    std::optional<std::uint64_t> total;
    bool done = false;
    // The first callback gets the size of a chunk, not a running sum, so the test adds the pieces
    // up; the total is whatever was reported last. Both must equal the archive's size on disk.
    auto bytes = download(*u, **update, [&](std::size_t n, std::optional<std::uint64_t> t) { progressed += n; total = t; },
                          [&] { done = true; });
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(progressed, fs::file_size(archive));
    EXPECT_EQ(total, fs::file_size(archive));
    EXPECT_TRUE(done);
    const auto requests = server_->requests();
    // The download was the last request made, so this is its header and not that of the check,
    // which asks for application/json.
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
    // What renameat2 answers on a file system without RENAME_EXCHANGE.
    options.seams.exchange = [&](const fs::path&, const fs::path&) { return ++swaps, EINVAL; };
    // Fails loudly if the install turns to the administrator step: EINVAL means that the swap is
    // unsupported, not that permission is missing, and must lead to plain renames.
    options.seams.admin_move = [](const AdminMove&) -> base::Result<void> { return base::fail("unexpected admin step"); };
    auto u = updater({server_->url(prefix_ + "/latest.json")}, std::move(options));
    ASSERT_TRUE(u) << u.error().text;
    auto r = attempt(*u);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(*r);
    // The swap is tried once and not repeated in another work place, since it is the renames that
    // finish the install.
    EXPECT_EQ(swaps, 1);
    expect_new_release_installed();
}

TEST_F(UpdaterIntegration, EveryFailureLeavesTheInstalledDirectoryAsItWas) {
    const fs::path good = make_archive("0.1.5533");
    const std::string good_sig = sign_for(good, "0.1.5533");
    const fs::path tampered = case_dir_ / "tampered.tar.gz";
    std::string bytes = read_file(good);
    // Flips the lowest bit of the last byte. The length stays the same and good_sig still belongs
    // to the unchanged file, so only the signature check can tell them apart.
    bytes.back() ^= 0x01;
    write_file(tampered, bytes);
    const fs::path mismatched = make_archive("0.1.5533", "mismatch.tar.gz");
    // Signed for 0.1.5534 but served as 0.1.5533: the signature itself is valid, and the attempt
    // must fail on comparing the two versions.
    const std::string mismatched_sig = sign_for(mismatched, "0.1.5534");
    const std::string other_sig = sign_for(good, "0.1.5533", other_key_);

    // An archive whose entry points outside the extraction directory.
    const fs::path evil_src = case_dir_ / "evil-src" / "quorvane-0.1.5533";
    write_file(evil_src / "quorvane", "new");
    // The link points to an absolute path outside the extraction directory. Nothing in the test
    // creates that path, so its existence after a case would mean that something was written
    // through the link.
    fs::create_symlink(case_dir_ / "outside", evil_src / "escape");
    const fs::path evil = case_dir_ / "evil.tar.gz";
    ASSERT_TRUE(run("tar -C " + quote(evil_src.parent_path().string()) + " -czf " + quote(evil.string()) + " quorvane-0.1.5533"));
    const std::string evil_sig = sign_for(evil, "0.1.5533");

    // Archives that would leave no program, or lead out through their links.
    const fs::path odd = case_dir_ / "odd";
    write_file(odd / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0755));
    write_file(odd / "VERSION", "0.1.5533");
    write_file(odd / kInstallMarker, "installed\n");
    write_file(odd / "top" / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0644));
    write_file(odd / "top" / kInstallMarker, "installed\n");
    write_file(odd / "unmarked" / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0755));
    fs::create_directories(odd / "chain" / "s");
    // Read as text, s/x leads to s/d/../../z, which is z inside the tree. But s/d is a link to its
    // own directory, so following it gives s, the first .. gives the tree's root and the second
    // leaves it. Judging the text of the link alone would miss this.
    fs::create_symlink("d/../../z", odd / "chain" / "s" / "x");
    fs::create_symlink(".", odd / "chain" / "s" / "d");
    write_file(odd / "chain" / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0755));
    write_file(odd / "chain" / kInstallMarker, "installed\n");
    const fs::path top_level = make_tar(odd, {"quorvane", "VERSION", std::string(kInstallMarker)}, "top-level.tgz");
    const fs::path empty = make_tar(odd, {}, "empty.tgz");
    const fs::path not_executable = make_tar(odd, {"top", "top/quorvane", "top/" + std::string(kInstallMarker)}, "noexec.tgz");
    const fs::path unmarked = make_tar(odd, {"unmarked", "unmarked/quorvane"}, "unmarked.tgz");
    // s/x is packed before s/d, so the link that makes the chain escape is not yet unpacked when
    // s/x is met.
    const fs::path chain = make_tar(odd, {"chain", "chain/quorvane", "chain/" + std::string(kInstallMarker), "chain/s",
                                          "chain/s/x", "chain/s/d"}, "chain.tgz");

    json routes = json::object();
    // A release description and, unless `file` is empty, its archive.
    auto serve = [&](const std::string& name, const fs::path& file, const std::string& sig) {
        routes[prefix_ + "/" + name + ".json"] = {
            {"status", 200}, {"body", release("0.1.5533", prefix_ + "/" + name + ".tgz", sig).dump()}};
        if (!file.empty()) routes[prefix_ + "/" + name + ".tgz"] = {{"status", 200}, {"body_file", file.string()}};
    };
    // The altered archive goes out with the signature of the good one. The archives further down
    // that are malformed inside carry valid signatures of their own, so they get past verification
    // and fail on their contents.
    serve("tampered", tampered, good_sig);
    serve("wrongkey", good, other_sig);
    serve("mismatch", mismatched, mismatched_sig);
    // An empty path registers no archive route, so the description is valid and the download
    // answers 404.
    serve("missing", {}, good_sig);
    serve("escape", evil, evil_sig);
    serve("admin", good, good_sig);
    serve("tls", good, good_sig);
    serve("toplevel", top_level, sign_for(top_level, "0.1.5533"));
    serve("empty", empty, sign_for(empty, "0.1.5533"));
    serve("noexec", not_executable, sign_for(not_executable, "0.1.5533"));
    serve("unmarked", unmarked, sign_for(unmarked, "0.1.5533"));
    serve("chain", chain, sign_for(chain, "0.1.5533"));
    routes[prefix_ + "/error.json"] = {{"status", 500}, {"body", "oops"}};
    routes[prefix_ + "/html.json"] = {{"status", 200}, {"body", "<html>not json</html>"}};
    // Published once after all routes have been gathered, so that the cases below share one table.
    server_->set_routes(routes);

    Options admin_refused;
    // EACCES is the answer that makes the install ask for the administrator step, which then
    // refuses.
    admin_refused.seams.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
    admin_refused.seams.admin_move = [](const AdminMove&) -> base::Result<void> {
        return base::fail("Failed to move the new app into place");
    };

    // One row per failure. The defaults fit the common case, an exact error text with no seams and
    // a trusted server, so a row names only what differs.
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
    // Only the start is compared because the keys are generated for each run and their ids follow
    // in the text.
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
    // The archive and signature are good here; the attempt must stop at the TLS connection because
    // the server's authority is not trusted.
    cases.push_back({"untrusted certificate", "/tls.json", "error sending request for url (", true, {}, false});
    cases.push_back({"files at the archive's top level", "/toplevel.json",
                     "the archive entry `quorvane` is not inside the archive's top-level directory"});
    cases.push_back({"empty archive", "/empty.json", "the archive is empty"});
    cases.push_back({"no executable program at its place", "/noexec.json",
                     "the update's archive does not hold the program at `quorvane`; the installation is left as it was"});
    cases.push_back({"no installation marker", "/unmarked.json",
                     "the update's archive does not hold the installation marker `" + std::string(kInstallMarker) +
                         "`; the installation is left as it was"});
    cases.push_back({"a link chain leading out", "/chain.json",
                     "the symbolic link `s/x` of the archive leads outside the extraction directory or through too "
                     "many links"});
    // Not const, because the options are moved out of the row; a row can be run only once.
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

// The endpoints are asked in order; how each answer ends or continues the loop.
TEST_F(UpdaterIntegration, EndpointLoop) {
    const fs::path archive = make_archive("0.1.5533");
    // One valid body serves both the good route and the one cut short after 10, so the difference
    // in outcome comes from the transfer and not from the text.
    const std::string valid = release("0.1.5533", prefix_ + "/a.tgz", sign_for(archive, "0.1.5533")).dump();
    server_->set_routes({
        {prefix_ + "/valid.json", {{"status", 200}, {"body", valid}}},
        {prefix_ + "/broken.json", {{"status", 200}, {"body", valid}, {"break_off", 10}}},
        {prefix_ + "/error.json", {{"status", 500}, {"body", "oops"}}},
    });
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails at
    // once. The two paths differ so that the error text tells which endpoint it came from.
    const std::string refused_a = "https://127.0.0.1:1" + prefix_ + "/a.json";
    const std::string refused_b = "https://127.0.0.1:1" + prefix_ + "/b.json";
    struct Case {
        const char* name;
        std::vector<std::string> endpoints;
        std::string error_start;  // empty: an update is found
    };
    // In the second row a.json fails in transport and is remembered; the 500 that follows does not
    // overwrite it, so the final error names a.json. In the third both fail in transport and the
    // later one, b.json, is reported.
    const std::vector<Case> cases = {
        {"a body that breaks off ends the check", {server_->url(prefix_ + "/broken.json"), server_->url(prefix_ + "/valid.json")},
         "error sending request for url (" + server_->url(prefix_ + "/broken.json") + "): "},
        {"a failed status keeps the remembered error", {refused_a, server_->url(prefix_ + "/error.json")},
         "error sending request for url (" + refused_a + "): "},
        {"a later transport error replaces an earlier one", {refused_a, refused_b},
         "error sending request for url (" + refused_b + "): "},
        {"a valid description forgets the remembered error", {refused_a, server_->url(prefix_ + "/valid.json")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = updater(c.endpoints);
        ASSERT_TRUE(u) << u.error().text;
        // The server's log keeps growing over the cases, so the position is noted first and only
        // requests made by this check are examined.
        const auto asked_before = server_->requests().size();
        auto update = check(*u);
        if (c.error_start.empty()) {
            ASSERT_TRUE(update) << update.error().text;
            EXPECT_TRUE(*update);
            continue;
        }
        ASSERT_FALSE(update);
        EXPECT_TRUE(update.error().text.starts_with(c.error_start)) << update.error().text;
        // In the first row the valid endpoint comes second and would have given an update. Its
        // absence from the log shows that a broken body ends the loop instead of moving on.
        for (std::size_t i = asked_before; i < server_->requests().size(); ++i)
            EXPECT_NE(server_->requests()[i]["path"], prefix_ + "/valid.json") << "asked the next endpoint";
    }
    expect_untouched();
}

// Descriptions too deep or too large, and redirects to plain http, fail the
// attempt with a text; nothing is fetched over http and nothing changes.
TEST_F(UpdaterIntegration, HostileDescriptions) {
    const fs::path archive = make_archive("0.1.5533");
    const std::string sig = sign_for(archive, "0.1.5533");
    // The description and archive on the plain server are valid and properly signed, so following
    // a redirect to it would succeed. A failure therefore shows that http was refused, not that
    // the content was bad.
    const json over_http = {{"version", "0.1.5533"}, {"url", plain_->url(prefix_ + "/a.tgz")}, {"signature", sig}};
    plain_->set_routes({
        {prefix_ + "/latest.json", {{"status", 200}, {"body", over_http.dump()}}},
        {prefix_ + "/a.tgz", {{"status", 200}, {"body_file", archive.string()}}},
    });
    // This description arrives over https and names an https URL; only the request for the archive
    // itself is redirected to http. The download has to apply the rule as well as the check.
    const json redirected_download = {{"version", "0.1.5533"}, {"url", server_->url(prefix_ + "/to-http.tgz")},
                                      {"signature", sig}};
    // Generated bodies: each text repeated so many times.
    auto parts = [](std::vector<std::pair<std::string, int>> list) {
        // The server gets a list of text and count pairs and builds the body itself, so the test
        // does not hold hundreds of megabytes. json::array keeps the pairs as arrays, since
        // nlohmann may read a braced list of pairs that start with a string as an object.
        json out = json::array();
        for (auto& [text, count] : list) out.push_back(json::array({text, count}));
        return out;
    };
    server_->set_routes({
        {prefix_ + "/deep.json", {{"status", 200}, {"body_parts", parts({{"[", 100000}, {"]", 100000}})}}},
        {prefix_ + "/deep-notes.json",
         {{"status", 200},
          {"body_parts", parts({{R"({"version":"0.1.5533","notes":)", 1}, {"[", 1000000}, {"]", 1000000}, {"}", 1}})}}},
        {prefix_ + "/huge.json", {{"status", 200}, {"body_parts", parts({{" ", 200 << 20}})}}},
        {prefix_ + "/huge-unannounced.json",
         {{"status", 200}, {"body_parts", parts({{" ", 200 << 20}})}, {"length", false}}},
        {prefix_ + "/to-http.json", {{"status", 302}, {"headers", {{"Location", plain_->url(prefix_ + "/latest.json")}}}}},
        {prefix_ + "/download.json", {{"status", 200}, {"body", redirected_download.dump()}}},
        {prefix_ + "/to-http.tgz", {{"status", 302}, {"headers", {{"Location", plain_->url(prefix_ + "/a.tgz")}}}}},
        {prefix_ + "/to-https.json", {{"status", 302}, {"headers", {{"Location", server_->url(prefix_ + "/download.json")}}}}},
    });
    // The limit is 1 MiB. The 100,000 levels take 200,000 bytes, stay below it and fail on depth;
    // 1,000,000 levels take over 2,000,000 bytes, so the size limit answers first. Without an
    // announced length, the limit has to act on the bytes as they arrive.
    const std::string too_large = "the release description is larger than the 1048576 bytes allowed";
    struct Case {
        const char* name;
        std::string endpoint;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"100,000 levels", "/deep.json", "error decoding response body: the JSON text nests deeper than 128 levels"},
        {"1,000,000 levels inside the notes", "/deep-notes.json", too_large},
        {"200 MiB announced", "/huge.json", too_large},
        {"200 MiB unannounced", "/huge-unannounced.json", too_large},
        {"redirected to http", "/to-http.json", "error sending request for url (" + server_->url(prefix_ + "/to-http.json")},
        {"download redirected to http", "/download.json",
         "error sending request for url (" + server_->url(prefix_ + "/to-http.tgz")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = updater({server_->url(prefix_ + c.endpoint)});
        ASSERT_TRUE(u) << u.error().text;
        auto r = attempt(*u);
        ASSERT_FALSE(r) << "succeeded";
        EXPECT_TRUE(r.error().text.starts_with(c.error_start)) << r.error().text;
        expect_untouched();
    }
    // No other test uses the plain server, so its log must be empty altogether and not merely
    // unchanged.
    EXPECT_TRUE(plain_->requests().empty()) << "fetched over plain http";

    // A redirect to https is followed.
    auto u = updater({server_->url(prefix_ + "/to-https.json")});
    ASSERT_TRUE(u) << u.error().text;
    // Only the check is run: the archive URL in this description redirects to http, so a full
    // attempt would fail.
    auto update = check(*u);
    ASSERT_TRUE(update) << update.error().text;
    EXPECT_TRUE(*update);
}

// Work directories go to the temporary directory first, then beside the
// installation; a swap that crosses a mount there moves on to the next place.
TEST_F(UpdaterIntegration, WorkPlacesInOrder) {
    const fs::path archive = make_archive("0.1.5533");
    const fs::path tmp = case_dir_ / "tmp", parent = case_dir_ / "opt";
    struct Case {
        const char* name;
        std::vector<fs::path> crossing;  // places where the swap fails with EXDEV
        std::vector<fs::path> tried;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"the temporary directory first", {}, {tmp}, true},
        {"beside the installation when the swap crosses a mount", {tmp}, {tmp, parent}, true},
        {"nowhere", {tmp, parent}, {tmp, parent}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier round may have installed the new release; each round needs the old tree and
        // its digest again.
        install_old(parent / "quorvane");
        std::vector<fs::path> tried;
        Options options;
        // The parent of the extracted tree is the place being tried, so the list records the order
        // of places. A place named in crossing gets EXDEV; elsewhere the real exchange runs. With
        // tmp crossing, tried becomes tmp, then opt, and the install succeeds in opt.
        options.seams.exchange = [&](const fs::path& extracted, const fs::path& bundle) {
            tried.push_back(extracted.parent_path());
            for (const auto& p : c.crossing)
                if (extracted.parent_path() == p) return EXDEV;
            return default_install_seams().exchange(extracted, bundle);
        };
        auto r = attempt_release(archive, std::move(options));
        // Checked before the result, so that the places tried are reported even when the ASSERT
        // below ends the test.
        EXPECT_EQ(tried, c.tried);
        if (c.installed) {
            ASSERT_TRUE(r) << r.error().text;
            expect_new_release_installed();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "temp directory is not on the same mount point as the app");
            expect_untouched();
        }
    }
}

// A bind mount of the same file system: the device test passes, every rename
// from the temporary directory fails with EXDEV.
TEST_F(UpdaterIntegration, InstallsOnABindMount) {
    const fs::path real = case_dir_ / "real", bound = case_dir_ / "bound";
    fs::create_directories(real);
    // For a bind mount the kernel ignores the type and data arguments, hence the null pointers.
    // The object lives to the end of the test, so the mount is there for the install and all
    // checks.
    Mount mount(real.c_str(), bound, nullptr, MS_BIND, nullptr);
    if (!mount.mounted()) GTEST_SKIP() << "cannot bind-mount here (" << mount.error() << "); needs root";
    install_old(bound / "quorvane");
    auto r = attempt_release(make_archive("0.1.5533"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(bundle_ / "quorvane"), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(fs::is_empty(case_dir_ / "tmp")) << "work directories left behind";
    // The install has to work beside the bundle here, inside the mount, so this is where a
    // forgotten work directory would show.
    EXPECT_EQ(std::distance(fs::directory_iterator(bound), fs::directory_iterator()), 1);
}

// A 2 MiB file system and a 5 MB file in the archive: the unpack fails, the
// installation stays byte for byte as it was, no work directory remains.
TEST_F(UpdaterIntegration, FullDiskFailsCleanly) {
    const fs::path small = case_dir_ / "small";
    Mount mount("tmpfs", small, "tmpfs", 0, "size=2m");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << mount.error() << "); needs root";
    install_old(small / "opt" / "quorvane");
    // The temporary directory is moved onto the small file system too. Otherwise the unpack would
    // succeed in the roomy default place and the full disk would never be met.
    fs::create_directories(small / "tmp");
    ::setenv("TMPDIR", (small / "tmp").c_str(), 1);
    const fs::path src = case_dir_ / "big" / "quorvane-0.1.5533";
    write_file(src / "quorvane", "#!/bin/sh\necho new\n", fs::perms(0755));
    write_file(src / kInstallMarker, "installed\n");
    ASSERT_TRUE(run("head -c 5000000 /dev/urandom > " + quote((src / "payload.bin").string())));
    // The archive is written to the case directory, outside the small file system, where it would
    // not fit: the payload alone is 5,000,000 bytes against 2,097,152.
    const fs::path archive = make_tar(src.parent_path(), {"quorvane-0.1.5533", "quorvane-0.1.5533/quorvane",
                                                          "quorvane-0.1.5533/" + std::string(kInstallMarker),
                                                          "quorvane-0.1.5533/payload.bin"}, "big.tgz");
    auto r = attempt_release(archive);
    ASSERT_FALSE(r) << "a truncated install counted as success";
    // The system's own text for ENOSPC has to appear somewhere in the error, so the user learns
    // that the disk is full.
    EXPECT_NE(r.error().text.find(std::strerror(ENOSPC)), std::string::npos) << r.error().text;
    EXPECT_EQ(tree_digest(bundle_), installed_digest_);
    EXPECT_TRUE(fs::is_empty(small / "tmp")) << "work directories left behind";
    EXPECT_EQ(std::distance(fs::directory_iterator(small / "opt"), fs::directory_iterator()), 1);
}

// Without the atomic swap: when the new tree cannot take the installation's
// place, the previous one is moved back.
TEST_F(UpdaterIntegration, FailedSecondRenamePutsThePreviousVersionBack) {
    int renames = 0;
    Options options;
    options.seams.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    options.seams.rename = [&](const fs::path& from, const fs::path& to) {
        // The first rename moves the old tree aside, the second should bring in the new one and
        // gets EIO, the third puts the old one back. The first and third are real, so the digest
        // check afterwards means something.
        return ++renames == 2 ? EIO : default_install_seams().rename(from, to);
    };
    auto r = attempt_release(make_archive("0.1.5533"), std::move(options));
    ASSERT_FALSE(r);
    // The reported error is the one that stopped the install, not anything from the recovery that
    // followed.
    EXPECT_EQ(r.error().text, std::strerror(EIO));
    EXPECT_EQ(renames, 3);
    expect_untouched();
}

// The administrator step moved the installed directory aside and then failed:
// the previous version is kept under the " (previous version)" name, beside
// the installation when that name is free there, else in the home directory.
TEST_F(UpdaterIntegration, KeepsThePreviousVersionWhenItCannotBePutBack) {
    const fs::path archive = make_archive("0.1.5533");
    const fs::path home = case_dir_ / "home";
    fs::create_directories(home);
    const char* saved_home = std::getenv("HOME");
    // Copied because setenv may invalidate the string getenv returned; the pointer itself is later
    // used only to tell whether HOME was set.
    const std::string saved = saved_home ? saved_home : "";
    ::setenv("HOME", home.c_str(), 1);
    const std::string name = "quorvane (previous version)";
    for (bool parent_taken : {false, true}) {
        SCOPED_TRACE(parent_taken ? "the name is taken beside the installation" : "the name is free beside it");
        install_old(case_dir_ / "opt" / "quorvane");
        // The round before leaves the kept version under this name. It has to go so that the name
        // is either free or taken by the file planted next, as the round requires.
        fs::remove_all(case_dir_ / "opt" / name);
        if (parent_taken) write_file(case_dir_ / "opt" / name, "someone else's");
        Options options;
        options.seams.exchange = [](const fs::path&, const fs::path&) { return EACCES; };
        options.seams.admin_move = [](const AdminMove& move) -> base::Result<void> {
            // Does half of the administrator's work for real: the bundle is gone from its place
            // when the error is returned, so the caller must notice that and look after the
            // backup.
            fs::rename(move.bundle, move.backup);
            return base::fail("Failed to move the new app into place");
        };
        auto r = attempt_release(archive, std::move(options));
        ASSERT_FALSE(r);
        // With the name taken in opt, the kept tree is expected under the same name in the
        // substitute home directory; the file already there is not to be overwritten.
        const fs::path kept = (parent_taken ? home : case_dir_ / "opt") / name;
        EXPECT_EQ(r.error().text,
                  "failed to install the update and to restore the previous app, which was left at " + kept.string());
        EXPECT_FALSE(fs::exists(bundle_));
        // The digest shows that the whole previous tree survived the move, not just its directory.
        EXPECT_EQ(tree_digest(kept), installed_digest_);
        EXPECT_TRUE(fs::is_empty(case_dir_ / "tmp")) << "work directories left behind";
    }
    if (saved_home) ::setenv("HOME", saved.c_str(), 1);
}

// What a killed attempt left goes; what is not its own, or still in use, or
// may be the only copy of a previous version, stays.
TEST_F(UpdaterIntegration, RemovesStaleWorkDirectories) {
    const fs::path tmp = case_dir_ / "tmp", parent = case_dir_ / "opt";
    const std::string updated = "quorvane-desktop-updater_updated_app", current = "quorvane-desktop-updater_current_app";
    struct Planted {
        fs::path path;
        bool removed;
    };
    // A directory goes only if it has the updater's prefix and a six-character suffix, belongs to
    // this user, is not locked and holds no current_app. The rows after the first two each break
    // one of these conditions.
    std::vector<Planted> planted = {
        {tmp / (updated + "AAAAAA"), true},
        {parent / (current + "BBBBBB"), true},
        {tmp / (current + "CCCCCC"), false},  // holds current_app
        {tmp / ("other-app_updated_app" + std::string("DDDDDD")), false},
        {tmp / updated, false},
        {tmp / (updated + "EEEEEE"), false},  // a file
        {tmp / (updated + "FFFFFF"), false},  // locked by a live attempt
        {tmp / (updated + "GGGGGG"), false},  // a link to a directory
        {tmp / (updated + "HHHHHH"), false},  // another user's
    };
    for (const auto& p : planted) fs::create_directories(p.path.parent_path());
    write_file(tmp / (updated + "AAAAAA") / "quorvane", "old tree");
    fs::create_directories(parent / (current + "BBBBBB"));
    // A current_app inside means the old installation was moved aside and perhaps never put back,
    // so deleting the directory could destroy it for good.
    write_file(tmp / (current + "CCCCCC") / "current_app" / "quorvane", "the only copy");
    fs::create_directories(tmp / ("other-app_updated_app" + std::string("DDDDDD")));
    fs::create_directories(tmp / updated);
    write_file(tmp / (updated + "EEEEEE"), "a file");
    fs::create_directories(tmp / (updated + "FFFFFF"));
    const int live = ::open((tmp / (updated + "FFFFFF")).c_str(), O_RDONLY | O_DIRECTORY);
    // flock locks belong to the open file description, so this lock holds against another open of
    // the same directory even within this process. The descriptor has to stay open until the
    // cleanup has run.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    fs::create_directories(case_dir_ / "target");
    fs::create_directory_symlink(case_dir_ / "target", tmp / (updated + "GGGGGG"));
    fs::create_directories(tmp / (updated + "HHHHHH"));
    const bool root = ::geteuid() == 0;
    // Giving a directory to another user needs root. Without it the last row is dropped from the
    // list, so the entry for another user's directory has to remain the last one.
    if (root) ASSERT_EQ(::chown((tmp / (updated + "HHHHHH")).c_str(), 65534, 65534), 0);
    else planted.pop_back();  // cannot give a directory away

    auto u = updater({server_->url(prefix_ + "/unused.json")});
    ASSERT_TRUE(u) << u.error().text;
    // Called directly and not through an attempt; the endpoint above only completes the settings
    // and is never asked.
    remove_stale_work(*u);
    // symlink_status looks at the entry itself and does not follow it, so for the GGGGGG row it is
    // the link that must still exist. The next check covers the directory it points to.
    for (const auto& p : planted) EXPECT_EQ(fs::exists(fs::symlink_status(p.path)), !p.removed) << p.path;
    EXPECT_TRUE(fs::exists(case_dir_ / "target"));
    EXPECT_EQ(tree_digest(bundle_), installed_digest_);
    ::close(live);
}

}  // namespace
}  // namespace updater_plugin
