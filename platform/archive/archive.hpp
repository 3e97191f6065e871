// Unpacking of a gzip-compressed tar archive held in memory. Every entry must
// lie under one top-level directory, whose name is dropped, so that directory
// becomes the destination itself. Entries that would land outside the
// destination (absolute paths, "..", links pointing out, paths through a
// symbolic link) fail the unpack, and so does any link of the finished tree
// that leads out through the links beside it: the archive is downloaded data.
// Every write must succeed; a full disk fails the unpack.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "platform/base/error.hpp"

// Not `archive`: that name is libarchive's handle type.
namespace tarball {

// `destination` must exist; missing parents of entries are created and the
// entries' permissions are kept. On failure the destination holds whatever
// was written so far: the caller removes it.
[[nodiscard]] base::Result<void> unpack_tar_gz(std::span<const std::byte> data, const std::filesystem::path& destination);

}  // namespace tarball
