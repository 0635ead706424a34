// Reading a drop through its seam, one table for every platform's file (drop_file_read_posix.cpp,
// drop_file_read_windows.cpp): what lies at the drop's path, and what the read gives.
// Links and FIFOs, which only POSIX tests can make safely, are in drop_file_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "drop_file.hpp"
#include "errors.hpp"
#include "expect_error.hpp"
#include "scratch_files.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

struct DropRow {
    const char* name;
    std::function<void(const std::filesystem::path& drop)> make;
    std::optional<std::size_t> body_bytes;  ///< read with this many bytes; nullopt: none there
    const char* refused = nullptr;          ///< or refused with a message holding this
};

[[maybe_unused]] void PrintTo(const DropRow& row, std::ostream* out) {
    *out << row.name;
}

class DropRead : public ::testing::TestWithParam<DropRow> {};

TEST_P(DropRead, GivesWhatLiesThere) {
    const DropRow& row = GetParam();
    const TempDir dir;
    const auto path = dir.path() / "a1-commune.md";
    row.make(path);
    if (row.refused != nullptr) {
        EXPECT_ERROR(read_drop_file(path, DropKind::commune), InputError, row.refused);
        return;
    }
    const auto drop = read_drop_file(path, DropKind::commune);
    ASSERT_EQ(drop.has_value(), row.body_bytes.has_value());
    if (drop) {
        EXPECT_EQ(drop->kind, DropKind::commune);
        EXPECT_EQ(drop->path, path);
        EXPECT_EQ(drop->body, testing::read_file(path));  // unchanged bytes
        EXPECT_EQ(drop->body.size(), *row.body_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DropRead,
    ::testing::Values(
        DropRow{"a_body_as_it_is",
                [](const std::filesystem::path& p) { write_file(p, "body \xFF raw\r\n"); }, 12},
        DropRow{"an_empty_file", [](const std::filesystem::path& p) { write_file(p, ""); }, 0},
        DropRow{"nothing_there", [](const std::filesystem::path&) {}, std::nullopt},
        DropRow{"no_directory_either",
                [](const std::filesystem::path& p) { std::filesystem::remove(p.parent_path()); },
                std::nullopt},
        DropRow{"exactly_the_largest",
                [](const std::filesystem::path& p) {
                    write_file(p, std::string(k_max_drop_bytes, 'x'));
                },
                k_max_drop_bytes},
        DropRow{"one_byte_more",
                [](const std::filesystem::path& p) {
                    write_file(p, std::string(k_max_drop_bytes + 1, 'x'));
                },
                std::nullopt, "at most"},
        DropRow{"a_directory",
                [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
                std::nullopt, "not a regular file"}),
    [](const ::testing::TestParamInfo<DropRow>& row) { return std::string(row.param.name); });

// What tells one drop from another: the file (device and index) and its modification time.
TEST(DropReadSeam, TheIdentityIsTheFilesAndTheTimeItsOwn) {
    const TempDir dir;
    const auto path = dir.path() / "a1-commune.md";
    const auto other_path = dir.path() / "a1-signoff.md";
    write_file(path, "x");
    write_file(other_path, "x");
    const auto start = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(path, start);
    const auto first = read_drop_file(path, DropKind::commune);
    std::filesystem::last_write_time(path, start + std::chrono::seconds(10));
    const auto later = read_drop_file(path, DropKind::commune);
    const auto other = read_drop_file(other_path, DropKind::signoff);
    ASSERT_TRUE(first && later && other);
    EXPECT_EQ(later->modified - first->modified, std::chrono::seconds(10));
    EXPECT_EQ(first->device, other->device);
    EXPECT_EQ(first->inode, later->inode);
    EXPECT_NE(first->inode, other->inode);
    EXPECT_FALSE(first->same_drop_as(*later));
}

}  // namespace
}  // namespace vesk
