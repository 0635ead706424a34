#pragma once

// Files, links and junctions for the Windows tests of the file seams to build hostile trees with.

#include <filesystem>
#include <string>
#include <string_view>

namespace support::test_tree {

/// Writes `bytes` to a new file at `path` (long paths allowed); false on failure.
bool write_file(const std::filesystem::path& path, std::string_view bytes);

/// Makes the directory `path` (long paths allowed); false on failure.
bool make_dir(const std::filesystem::path& path);

/// Whether something, a dangling link included, is at `path`.
bool exists(const std::filesystem::path& path);

/// Makes `link` a symbolic link to `target` (a directory or a file); the error text on failure.
/// Where CreateSymbolicLinkW makes none (Wine 8 answers success and makes nothing), a Unix
/// symbolic link is made instead when the tests run under Wine, as a Unix process would leave
/// one: the trees Wine's own users meet.
std::string make_link(const std::filesystem::path& link, const std::filesystem::path& target);

/// Removes the link `link` itself; under Wine through Unix, since Wine's own calls would delete
/// its target instead. False on failure.
bool remove_link(const std::filesystem::path& link);

/// Makes `link` a junction (a mount point reparse point) to the directory `target`, which must
/// be absolute; the error text on failure.
std::string make_junction(const std::filesystem::path& link, const std::filesystem::path& target);

/// Sets the read-only attribute of `path`; false on failure.
bool set_read_only(const std::filesystem::path& path);

}  // namespace support::test_tree
