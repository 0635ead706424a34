#pragma once

#include <filesystem>
#include <vector>

namespace vesk {

/// Syncs the directory `dir` itself: the entries created in it since then survive a power cut.
/// Throws std::system_error.
void sync_directory(const std::filesystem::path& dir);

/// Creates `dir` and its missing parents, and returns the directories that gained an entry (the
/// parent of each directory created, outermost first): syncing them makes the new directories
/// survive a power cut. Left to the caller, so that it can sync them once, after everything it
/// creates: on a journalling file system the first sync then commits all of it, and the others
/// have only the disk's cache to flush. Existing directories, and symbolic links to directories on
/// the way, are taken as they are. Throws std::system_error.
std::vector<std::filesystem::path> create_missing_directories(const std::filesystem::path& dir);

}  // namespace vesk
