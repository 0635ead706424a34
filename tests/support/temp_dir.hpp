#pragma once

#include <filesystem>
#include <string_view>

namespace support {

/// A uniquely named directory under the system's temporary directory, removed with everything in
/// it when the owner is destroyed. Move-only.
class TempDir {
  public:
    /// Creates the directory, its name starting with `prefix`. Throws std::system_error.
    static TempDir create(std::string_view prefix);

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }

  private:
    explicit TempDir(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path m_path;
};

}  // namespace support
