#pragma once

// What a row laid out outside the sandbox, as it was before the run: every regular file's bytes
// and last write, and the entries of each directory that holds one. After the run, each must be
// as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace fault_table {

class OutsideSnapshot {
  public:
    explicit OutsideSnapshot(const std::filesystem::path& outside) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                m_files[entry.path()] = File{bytes_of(entry.path()), entry.last_write_time()};
                m_dirs[entry.path().parent_path()] = names_in(entry.path().parent_path());
            }
        }
    }

    /// Checks that every file is as it was and that no entry was added beside one.
    void expect_unchanged() const {
        for (const auto& [path, before] : m_files) {
            std::error_code error;
            const auto written = std::filesystem::last_write_time(path, error);
            ASSERT_FALSE(error) << path << ": " << error.message();
            EXPECT_TRUE(bytes_of(path) == before.bytes) << path << " changed";
            EXPECT_TRUE(written == before.written) << path << " was written";
        }
        for (const auto& [dir, before] : m_dirs) {
            EXPECT_EQ(names_in(dir), before) << "entries added to or removed from " << dir;
        }
    }

    bool empty() const { return m_files.empty(); }

  private:
    struct File {
        std::string bytes;
        std::filesystem::file_time_type written;
    };

    static std::string bytes_of(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::set<std::string> names_in(const std::filesystem::path& dir) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::map<std::filesystem::path, File> m_files;
    std::map<std::filesystem::path, std::set<std::string>> m_dirs;
};

}  // namespace fault_table
