// Unpacking of a gzip-compressed tar archive held in memory. The first path
// component of every entry is dropped, so the archive's top-level directory
// becomes the destination itself. Entries that would land outside the
// destination (absolute paths, "..", links pointing out, paths through a
// symbolic link) fail the unpack: the archive is downloaded data.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "platform/base/error.hpp"

// Not `archive`: that name is libarchive's handle type.
namespace tarball {

// `destination` must exist; missing parents of entries are created and the
// entries' permissions are kept.
[[nodiscard]] base::Result<void> unpack_tar_gz(std::span<const std::byte> data, const std::filesystem::path& destination);

}  // namespace tarball
