/*
 * Tests the unpacker end to end with real libarchive data. Each case describes its entries as a
 * list, which is written to a gzip-compressed tar in memory, unpacked into a scratch directory and
 * judged by the files on disk or by the error text. Refusals run through one fixture helper that
 * also looks for anything landing beside the destination. The last tests feed the unpacker a
 * failing disk write and damaged input.
 */
#include "platform/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// `content_or_target` is the data of a file, the link text of a symlink or the archive name of a
// hard link's target; directories leave it empty. A symlink's text is relative to its own
// directory ("bin/prog"), a hard link's starts at the archive's top ("app-1.2/bin/prog").
struct Entry {
    enum Kind { kFile, kDir, kSymlink, kHardlink } kind;
    std::string path;
    std::string content_or_target;
    int mode = 0644;
};

// Builds a .tar.gz in memory with the entries exactly as given, including
// names that a careful tar program would refuse to write.
std::vector<std::byte> make_tar_gz(const std::vector<Entry>& entries) {
    // The compressed archive has to fit in this 1 MiB; the entries' plain contents may be larger.
    std::vector<std::byte> out(1 << 20);
    size_t used = 0;
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
            case Entry::kFile:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A tar header comes before its data and states the length, so the size is set
                // before the header is written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content_or_target.size()));
                break;
            case Entry::kDir: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case Entry::kSymlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content_or_target.c_str());
                break;
            case Entry::kHardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content_or_target.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == Entry::kFile) archive_write_data(a, e.content_or_target.data(), e.content_or_target.size());
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and the end of the archive, so `used` is final only after
    // this; the resize then drops the unused tail.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// A file that cannot be opened reads as "", so callers compare with non-empty text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, hence an array and not a pointer to a
        // literal.
        char tmpl[] = "/tmp/qv-archive-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        // One level below the scratch root, so an entry that climbs a single level lands where
        // `outside` sees it and TearDown removes it.
        dest_ = root_ / "dest";
        fs::create_directory(dest_);
    }
    void TearDown() override { fs::remove_all(root_); }
    // Everything below the scratch root except the destination's own contents.
    std::vector<std::string> outside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
        return names;
    }
    // Unpacks into a fresh destination; the failure's text, "" when it succeeded.
    std::string refusal(const std::vector<Entry>& entries) {
        // A failed unpack leaves what it had written, which would otherwise leak into the next
        // case of a loop.
        fs::remove_all(dest_);
        fs::create_directory(dest_);
        auto r = tarball::unpack_tar_gz(make_tar_gz(entries), dest_);
        // Checked whether or not the unpack succeeded: an error reported after a file had already
        // escaped still fails the test.
        EXPECT_EQ(outside(), std::vector<std::string>{"dest"});
        return r ? std::string() : r.error().text;
    }
    fs::path root_, dest_;
};

// No entry exists for "bin" or "share/deep", so the unpacker must create those parents itself.
TEST_F(Unpack, DropsTopDirectoryKeepsModesAndLinks) {
    const auto data = make_tar_gz({
        {Entry::kDir, "app-1.2/", "", 0755},
        {Entry::kFile, "app-1.2/bin/prog", "#!/bin/sh\n", 0755},
        {Entry::kFile, "app-1.2/share/deep/data.txt", "data", 0600},
        {Entry::kSymlink, "app-1.2/current", "bin/prog", 0777},
        {Entry::kHardlink, "app-1.2/prog-again", "app-1.2/bin/prog", 0755},
    });
    auto r = tarball::unpack_tar_gz(data, dest_);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(dest_ / "bin/prog"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(dest_ / "bin/prog").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    EXPECT_EQ(read_file(dest_ / "share/deep/data.txt"), "data");
    EXPECT_EQ(fs::status(dest_ / "share/deep/data.txt").permissions() & fs::perms::mask, static_cast<fs::perms>(0600));
    EXPECT_EQ(fs::read_symlink(dest_ / "current"), "bin/prog");
    // Same device and inode: a mere copy of the program would not pass.
    EXPECT_TRUE(fs::equivalent(dest_ / "prog-again", dest_ / "bin/prog"));
    EXPECT_FALSE(fs::exists(dest_ / "app-1.2"));

    // "." is the top directory of an archive made with `tar -C dir .`.
    fs::remove_all(dest_);
    fs::create_directory(dest_);
    r = tarball::unpack_tar_gz(make_tar_gz({{Entry::kDir, "./", "", 0755}, {Entry::kFile, "./other/x.txt", "x"}}), dest_);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(read_file(dest_ / "other/x.txt"), "x");
}

TEST_F(Unpack, RefusesEntriesLeavingTheDestination) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    };
    // Some of these look harmless as text. With "d/s" pointing to "../x", the link "d/s/../.."
    // reads as the destination itself, but s leads to "x", the first ".." to the destination and
    // the second out of it. The loop passes entry by entry, because "b" does not exist yet when
    // "a" is checked, and is caught by the final walk at the limit on followed links.
    const std::vector<Case> cases = {
        {"absolute path", {{Entry::kFile, "/tmp/evil", "x"}}},
        {"dot-dot", {{Entry::kFile, "app/../evil", "x"}}},
        {"dot-dot below the top", {{Entry::kFile, "app/a/../../evil", "x"}}},
        {"absolute symlink", {{Entry::kSymlink, "app/out", "/tmp"}}},
        {"symlink up and out", {{Entry::kSymlink, "app/out", "../.."}}},
        {"path through an earlier symlink",
         {{Entry::kDir, "app/sub/", "", 0755}, {Entry::kSymlink, "app/l", "sub"}, {Entry::kFile, "app/l/file", "x"}}},
        {"file over an earlier symlink", {{Entry::kSymlink, "app/l", "x"}, {Entry::kFile, "app/l", "y"}}},
        {"symlink escaping through another symlink",
         {{Entry::kDir, "app/d/", "", 0755}, {Entry::kSymlink, "app/d/s", "../x"}, {Entry::kSymlink, "app/t", "d/s/../.."}}},
        // Each link is harmless when it is unpacked; the later one changes the meaning of the earlier.
        {"symlink chain changed by a later link",
         {{Entry::kDir, "app/s/", "", 0755}, {Entry::kSymlink, "app/s/x", "d/../../z"}, {Entry::kSymlink, "app/s/d", "."}}},
        {"links in a loop", {{Entry::kSymlink, "app/a", "b/c"}, {Entry::kSymlink, "app/b", "a/c"}}},
        {"hard link out", {{Entry::kHardlink, "app/h", "app/../../evil"}}},
        {"absolute hard link", {{Entry::kHardlink, "app/h", "/etc/hostname"}}},
    };
    for (const auto& c : cases) {
        const std::string text = refusal(c.entries);
        // The per-entry refusal and the final link check word their errors differently; this
        // phrase is common to both.
        EXPECT_NE(text.find("outside the extraction directory"), std::string::npos) << c.name << ": " << text;
    }
}

// The counterpart of the refused chain: once "s/d" points to ".", "s/x" resolves from s through d
// back to s, up to the destination, then to "y", still inside. A dangling target is accepted too,
// since resolving needs no existing file.
TEST_F(Unpack, LinksThatStayInsideThroughAChainAreKept) {
    const auto data = make_tar_gz({
        {Entry::kDir, "app/s/", "", 0755},
        {Entry::kSymlink, "app/s/x", "d/../y"},
        {Entry::kSymlink, "app/s/d", "."},
        {Entry::kSymlink, "app/dangling", "s/missing/file"},
    });
    auto r = tarball::unpack_tar_gz(data, dest_);
    ASSERT_TRUE(r) << r.error().text;
    // The link keeps its text as archived, not the resolved path.
    EXPECT_EQ(fs::read_symlink(dest_ / "s/x"), "d/../y");
}

// Everything must lie under one top directory, which becomes the destination.
TEST_F(Unpack, RefusesArchivesWithoutOneTopDirectory) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string text;
    };
    // The first entry fixes the top name and later ones must match it. A plain file with a
    // single-component path is refused even as the first entry, as it would have to become the
    // destination itself.
    const std::vector<Case> cases = {
        {"files at the top level",
         {{Entry::kFile, "quorvane-desktop", "#!/bin/sh\n", 0755}, {Entry::kFile, "VERSION", "0.1.5533"}},
         "the archive entry `quorvane-desktop` is not inside the archive's top-level directory"},
        {"a file beside the top directory",
         {{Entry::kFile, "app/quorvane-desktop", "x", 0755}, {Entry::kFile, "VERSION", "0.1.5533"}},
         "the archive entry `VERSION` is not inside the archive's top-level directory"},
        {"two top directories",
         {{Entry::kFile, "app/quorvane-desktop", "x", 0755}, {Entry::kFile, "other/VERSION", "0.1.5533"}},
         "the archive entry `other/VERSION` is not inside the archive's top-level directory"},
        {"\".\" and a named top", {{Entry::kFile, "./a", "x"}, {Entry::kFile, "app/b", "y"}},
         "the archive entry `app/b` is not inside the archive's top-level directory"},
        {"empty", {}, "the archive is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.entries), c.text) << c.name;
}

// A write(2) that fails part-way (here at the file size limit) fails the
// unpack with its own text: libarchive reports it as a mere warning, and only
// by luck does a later call (restoring the file's size) fail as well. On a
// full tmpfs that later call succeeds; the installer's test covers that.
TEST_F(Unpack, FailedWriteFailsTheUnpack) {
    // Three MiB of one letter compress to far less than the archive buffer, yet exceed the 1 MiB
    // file limit set below when unpacked.
    const auto data = make_tar_gz({{Entry::kFile, "app/big", std::string(3u << 20, 'a')}});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit is lowered, so the process may raise it again without privileges.
    limited.rlim_cur = 1u << 20;
    // By default this signal kills the process at the limit; ignored, write(2) fails with EFBIG
    // instead.
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto r = tarball::unpack_tar_gz(data, dest_);
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // limit on later tests.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    ASSERT_FALSE(r) << "a truncated file counted as unpacked";
    EXPECT_NE(r.error().text.find(strerror(EFBIG)), std::string::npos) << r.error().text;
}

TEST_F(Unpack, CorruptDataFailsWithTheReadersText) {
    auto data = make_tar_gz({{Entry::kFile, "app/file", std::string(100000, 'a')}});
    // Half a compressed stream ends before its trailer, so reading must fail part-way. The wording
    // is the library's, so only its presence is checked.
    data.resize(data.size() / 2);
    auto r = tarball::unpack_tar_gz(data, dest_);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    const std::vector<std::byte> garbage(64, std::byte{0x5a});
    EXPECT_FALSE(tarball::unpack_tar_gz(garbage, dest_));
}

}  // namespace
