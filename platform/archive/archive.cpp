#include "platform/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarball {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

// Links followed in one resolution, as the kernel counts them: a bound on the
// work that a web of links referring to each other can cause.
constexpr int kMaxLinksFollowed = 40;

struct ReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// The library's text, with the system's reason when it has one and left it out
// ("Write failed").
std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    std::string out = text ? std::string(text) : std::string("unknown error while unpacking the archive");
    const int err = archive_errno(a);
    if (err > 0) {
        const std::string reason = std::strerror(err);
        if (out.find(reason) == std::string::npos) out += ": " + reason;
    }
    return out;
}

base::Error escape_error(std::string_view entry) {
    return base::Error{"the archive entry `" + std::string(entry) + "` would be unpacked outside the extraction directory"};
}

base::Error outside_top_error(std::string_view entry) {
    return base::Error{"the archive entry `" + std::string(entry) + "` is not inside the archive's top-level directory"};
}

// Splits a relative path; "" and "." parts vanish, ".." is refused.
std::optional<Components> split_relative(std::string_view path) {
    Components out;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// An entry's path: its first component, the archive's top directory, and
// the components below it, which are joined to the destination.
struct EntryPath {
    std::string top;
    Components below;
};

base::Result<EntryPath> split_entry(std::string_view path) {
    if (path.starts_with('/')) return std::unexpected(escape_error(path));
    // A leading "." is the first component, as in "./app/file".
    std::string_view rest = path;
    bool dot = false;
    while (rest.starts_with("./")) {
        rest.remove_prefix(2);
        dot = true;
    }
    auto parts = split_relative(rest);
    if (!parts) return std::unexpected(escape_error(path));
    if (dot || parts->empty()) return EntryPath{".", std::move(*parts)};
    EntryPath out{parts->front(), {}};
    out.below.assign(parts->begin() + 1, parts->end());
    return out;
}

fs::path join(const fs::path& root, const Components& parts, size_t count) {
    fs::path p = root;
    for (size_t i = 0; i < count; ++i) p /= parts[i];
    return p;
}

bool is_link(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether any existing directory on the way to `parts` (or the last part
// itself) is a symbolic link: writing there would follow it.
bool through_symlink(const fs::path& root, const Components& parts) {
    for (size_t i = 1; i <= parts.size(); ++i)
        if (is_link(join(root, parts, i))) return true;
    return false;
}

// Resolves a link target against the tree unpacked so far; nothing when it
// leaves the destination or follows too many links.
std::optional<Components> resolve_inside(const fs::path& root, Components current, std::string_view target,
                                         int& followed) {
    if (target.starts_with('/') || ++followed > kMaxLinksFollowed) return std::nullopt;
    while (!target.empty()) {
        const size_t slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (current.empty()) return std::nullopt;
            current.pop_back();
            continue;
        }
        current.emplace_back(part);
        const fs::path here = join(root, current, current.size());
        if (is_link(here)) {
            std::error_code ec;
            const fs::path link = fs::read_symlink(here, ec);
            if (ec) return std::nullopt;
            current.pop_back();
            auto resolved = resolve_inside(root, std::move(current), link.string(), followed);
            if (!resolved) return std::nullopt;
            current = std::move(*resolved);
        }
    }
    return current;
}

// Every link of the finished tree, resolved through the links beside it, must
// stay inside: a later link may change where an earlier one leads.
base::Result<void> check_links(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const fs::path relative = it->path().lexically_relative(root);
        auto parent = split_relative(relative.parent_path().string());
        const fs::path target = fs::read_symlink(it->path(), ec);
        int followed = 0;
        if (ec || !parent || !resolve_inside(root, std::move(*parent), target.string(), followed))
            return base::fail("the symbolic link `" + relative.string() +
                              "` of the archive leads outside the extraction directory or through too many links");
    }
    if (ec) return base::fail(root.string() + ": " + ec.message());
    return {};
}

base::Result<void> copy_data(struct archive* reader, struct archive* writer) {
    while (true) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return base::fail(archive_text(reader));
        // A failed write(2), a full disk among them, comes back as a warning.
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) return base::fail(archive_text(writer));
    }
}

}  // namespace

base::Result<void> unpack_tar_gz(std::span<const std::byte> data, const fs::path& destination) {
    std::unique_ptr<struct archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<struct archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return base::fail("could not create the archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
        return base::fail(archive_text(reader.get()));

    const fs::path root = destination;
    std::optional<std::string> top;
    while (true) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return base::fail(archive_text(reader.get()));

        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return base::fail("an archive entry has no path name");
        const std::string name = raw_name;
        QV_ASSIGN_OR_RETURN(const EntryPath path, split_entry(name));
        if (top && path.top != *top) return std::unexpected(outside_top_error(name));
        top = path.top;
        const Components& parts = path.below;
        if (parts.empty()) {
            // The top directory itself; anything else there has no place.
            if (archive_entry_filetype(entry) != AE_IFDIR) return std::unexpected(outside_top_error(name));
            continue;
        }
        if (through_symlink(root, parts)) return std::unexpected(escape_error(name));

        if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            const Components parent(parts.begin(), parts.end() - 1);
            int followed = 0;
            if (!target || !resolve_inside(root, parent, target, followed)) return std::unexpected(escape_error(name));
        }
        std::string link_path;
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto link = split_entry(hardlink);
            if (!link || link->top != *top || link->below.empty() || through_symlink(root, link->below))
                return std::unexpected(escape_error(name));
            link_path = join(root, link->below, link->below.size()).string();
            archive_entry_set_hardlink(entry, link_path.c_str());
        }

        const fs::path target = join(root, parts, parts.size());
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return base::fail(target.parent_path().string() + ": " + ec.message());
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return base::fail(archive_text(writer.get()));
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) > 0) {
            QV_TRY(copy_data(reader.get(), writer.get()));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return base::fail(archive_text(writer.get()));
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return base::fail(archive_text(writer.get()));
    if (!top) return base::fail("the archive is empty");
    return check_links(root);
}

}  // namespace tarball
