#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <system_error>

namespace support {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const char* text) {
    std::ofstream(path) << text;
    ASSERT_TRUE(fs::exists(path)) << path;
}

TEST(TempDir, CreatesDistinctDirectoriesUnderTheTemporaryDirectory) {
    const TempDir first = TempDir::create("support-tempdir-");
    const TempDir second = TempDir::create("support-tempdir-");
    for (const TempDir* dir : {&first, &second}) {
        EXPECT_TRUE(fs::is_directory(dir->path())) << dir->path();
        EXPECT_EQ(dir->path().parent_path(), fs::temp_directory_path());
        EXPECT_EQ(dir->path().filename().string().rfind("support-tempdir-", 0), 0U) << dir->path();
        EXPECT_TRUE(fs::is_empty(dir->path()));
    }
    EXPECT_NE(first.path(), second.path());
}

TEST(TempDir, RemovesNestedContentButNotWhatLinksPointTo) {
    const TempDir outside = TempDir::create("support-tempdir-outside-");
    write_file(outside.path() / "survivor", "must stay");
    fs::path removed;
    {
        const TempDir dir = TempDir::create("support-tempdir-");
        removed = dir.path();
        fs::create_directories(dir.path() / "a" / "b" / "c");
        write_file(dir.path() / "top", "x");
        write_file(dir.path() / "a" / "b" / "c" / "deep", "y");
        fs::create_directory_symlink(outside.path(), dir.path() / "a" / "link");
    }
    EXPECT_FALSE(fs::exists(removed)) << removed;
    EXPECT_TRUE(fs::exists(outside.path() / "survivor"));
}

TEST(TempDir, MovingHandsOverTheDirectory) {
    std::optional<TempDir> source(TempDir::create("support-tempdir-"));
    const fs::path first = source->path();
    TempDir target(std::move(*source));
    EXPECT_TRUE(source->path().empty());
    EXPECT_EQ(target.path(), first);
    source.reset();  // a moved-from owner removes nothing
    EXPECT_TRUE(fs::is_directory(first));

    TempDir other = TempDir::create("support-tempdir-");
    const fs::path second = other.path();
    target = std::move(other);  // the directory target held goes; it now holds the second
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(target.path(), second);
    EXPECT_TRUE(other.path().empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_TRUE(fs::is_directory(second));
}

/// Points TMPDIR somewhere for one test and puts it back afterwards.
class TempDirWithTmpdir : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = ::getenv("TMPDIR")) {
            m_old = old;
        }
    }
    void TearDown() override {
        if (m_old) {
            ::setenv("TMPDIR", m_old->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

  private:
    std::optional<std::string> m_old;
};

TEST(TempDir, FailureThrowsNamingThePath) {
    // A prefix may name a subdirectory; one that does not exist makes the creation fail.
    try {
        (void)TempDir::create("support-no-such-subdirectory/never-");
        FAIL() << "created a directory under a missing parent";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("support-no-such-subdirectory/never-"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(TempDirWithTmpdir, MissingTemporaryDirectoryThrows) {
    const TempDir parent = TempDir::create("support-tempdir-parent-");
    ASSERT_EQ(::setenv("TMPDIR", (parent.path() / "missing").c_str(), 1), 0);
    EXPECT_THROW((void)TempDir::create("never-"), std::system_error);
}

}  // namespace
}  // namespace support
