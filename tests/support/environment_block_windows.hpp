#pragma once

#include <string>
#include <utility>
#include <vector>

namespace support {

/// The environment of a child: the calling process's own entries without the `unset` names,
/// with `entries` added, each replacing an inherited entry of the same name (names compare as
/// Windows compares them, ignoring case) where it stood, or appended in the given order.
/// The hidden entries whose names begin with "=" (a drive's current directory) are kept.
[[nodiscard]] std::vector<std::wstring> child_environment(
    const std::vector<std::pair<std::string, std::string>>& entries,
    const std::vector<std::string>& unset);

/// `environment` as CreateProcessW's UTF-16 block: each entry closed by a NUL, the block by
/// another.
[[nodiscard]] std::wstring environment_block(const std::vector<std::wstring>& environment);

}  // namespace support
