#pragma once

#include <filesystem>

namespace vesk {

/// Syncs the directory `dir` itself: the entries created in it since then survive a power cut.
/// Throws std::system_error.
void sync_directory(const std::filesystem::path& dir);

/// Creates `dir` and its missing parents, syncing the parent of each directory it creates, so
/// that the new directories survive a power cut. Existing directories, and symbolic links to
/// directories on the way, are taken as they are. Throws std::system_error.
void create_directories_synced(const std::filesystem::path& dir);

}  // namespace vesk
