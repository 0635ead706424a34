#pragma once

// The part of the test helpers that every platform has: a temporary directory of the test's own
// and whole-file I/O (test_support.hpp adds the rest, for Linux).

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::testing {

/// A fresh directory under the system's temporary directory, removed with its content when the
/// object goes away (temp_dir_posix.cpp, temp_dir_windows.cpp).
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

  private:
    std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace vesk::testing
