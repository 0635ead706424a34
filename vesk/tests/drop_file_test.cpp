/*
 * Checks read_drop_file on real entries in a scratch directory: a regular file comes back with its
 * raw bytes, kind, modification time and inode, while a symlink, directory or FIFO at the drop's
 * path throws InputError. Each fixture test puts its own entry at the one shared path, then reads
 * it. The last test builds DropFile values by hand to check what changes the dedupe key.
 */
#include "drop_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "errors.hpp"
#include "expect_error.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

class DropFileTest : public ::testing::Test {
  protected:
    TempDir m_dir;
    // Initialized from m_dir, so it must stay declared after it.
    std::filesystem::path m_path = m_dir.path() / "a1-commune.md";
};

TEST_F(DropFileTest, ReadsBodyTimeAndIdentity) {
    write_file(m_path, "body \xFF raw");
    const auto drop = read_drop_file(m_path, DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_EQ(drop->body, "body \xFF raw");  // unchanged bytes; decoding is the caller's
    EXPECT_EQ(drop->kind, DropKind::commune);
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(drop->modified, to_file_time(st.st_mtim));
    EXPECT_EQ(drop->inode, st.st_ino);
}

TEST_F(DropFileTest, RefusesSymlinkEvenToARegularFile) {
    write_file(m_dir.path() / "target.md", "secret");
    std::filesystem::create_symlink(m_dir.path() / "target.md", m_path);
    EXPECT_ERROR(read_drop_file(m_path, DropKind::commune), InputError, "symbolic link");
}

TEST_F(DropFileTest, RefusesDanglingSymlink) {
    // A check that followed the link would find nothing there; the link itself must be refused,
    // not taken for an absent drop.
    std::filesystem::create_symlink(m_dir.path() / "nowhere", m_path);
    EXPECT_THROW(read_drop_file(m_path, DropKind::commune), InputError);
}

TEST_F(DropFileTest, RefusesDirectoryAndFifoWithoutBlocking) {
    std::filesystem::create_directory(m_path);
    EXPECT_THROW(read_drop_file(m_path, DropKind::commune), InputError);
    // mkfifo fails with EEXIST while the directory holds the name.
    std::filesystem::remove(m_path);
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    // Opening a FIFO for reading would block until a writer comes; it must be refused first.
    EXPECT_THROW(read_drop_file(m_path, DropKind::commune), InputError);
}

TEST(DropFileNames, PathAndDedupeKey) {
    const AgentName agent = AgentName::parse("a1");
    EXPECT_EQ(drop_file_path("/w", agent, DropKind::signoff), "/w/.claude/a1-signoff.md");
    DropFile one{DropKind::commune, "/w/.claude/a1-commune.md", FileTime{}, "x", 1, 2};
    DropFile other = one;
    EXPECT_EQ(one.dedupe_key(), other.dedupe_key());
    // As long as "x", so a key built on size alone would fail here.
    other.body = "y";
    EXPECT_NE(one.dedupe_key(), other.dedupe_key());
    // Restores the body, leaving one nanosecond as the only difference.
    other = one;
    other.modified += std::chrono::nanoseconds(1);
    EXPECT_NE(one.dedupe_key(), other.dedupe_key());
    EXPECT_FALSE(one.same_drop_as(other));
}

}  // namespace
}  // namespace vesk
