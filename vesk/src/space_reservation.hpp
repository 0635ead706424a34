#pragma once

#include <cstddef>
#include <filesystem>

#include "native_file.hpp"

namespace vesk {

/// Reserves disk blocks for `length` bytes from `offset` of the open file `file`, without
/// changing its length, so that writing them later cannot run out of space. Returns false when
/// the file system cannot reserve space this way (the caller then has to be ready for a write
/// that fails part way). Throws std::system_error naming `path` when there is no room (a full
/// disk, a quota) or the call fails otherwise.
bool reserve_space(NativeFile file, FileOffset offset, std::size_t length,
                   const std::filesystem::path& path);

}  // namespace vesk
