#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace vesk {

/// Reserves disk blocks for `length` bytes from `offset` of the open file `fd`, without changing
/// its length, so that writing them later cannot run out of space. Returns false when the file
/// system cannot reserve space this way (the caller then has to be ready for a write that fails
/// part way). Throws std::system_error naming `path` when there is no room (ENOSPC, EDQUOT) or
/// the call fails otherwise.
bool reserve_space(int fd, off_t offset, std::size_t length, const std::filesystem::path& path);

}  // namespace vesk
