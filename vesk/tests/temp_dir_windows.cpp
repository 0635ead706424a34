// The temporary directory of a test on Windows. Its removal never follows a reparse point: a
// Unix symbolic link looks like one to Windows code under Wine, and std::filesystem::remove_all
// there would empty the link's target, outside the tree.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <atomic>
#include <system_error>

#include "scratch_files.hpp"

namespace vesk::testing {
namespace {

/// Removes `path` and, for a directory that is no reparse point, everything below it; errors
/// are ignored, since a leftover temporary file is harmless and a destructor must not throw.
void remove_tree(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec)) {
            remove_tree(it->path());
        }
    }
    if (directory) {
        RemoveDirectoryW(path.c_str());  // a link to a directory goes as the link alone
    } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        auto candidate = base / fmt::format("vesk-test-{}-{}-{}", GetCurrentProcessId(),
                                            GetTickCount64(), counter++);
        if (CreateDirectoryW(candidate.c_str(), nullptr) != 0) {
            m_path = std::move(candidate);
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "create a temporary directory");
}

TempDir::~TempDir() {
    remove_tree(m_path);
}

}  // namespace vesk::testing
