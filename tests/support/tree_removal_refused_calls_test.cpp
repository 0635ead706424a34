// Removal of a tree where the kernel refuses a call: an entry that another process removes between
// the listing and the open, a directory that cannot be listed, a permission that cannot be given
// back. Each row runs the removal in a forked child whose seccomp filter makes one kind of call
// fail, so that what would be a race or a rare failure happens every time; the parent then sees
// what the removal reported and what is left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "refused_calls.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "text.hpp"
#include "tree_removal.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;
using testing::RefusedCall;
using testing::run_refusing;
using testing::write_file;

constexpr std::uint32_t k_all = ~0U;
/// The mode of "a": the owner may search it, not read or write it, so the removal gives the
/// owner's permissions back before emptying it; the bits of group and others stay as they are.
constexpr mode_t k_locked = 0157;
constexpr mode_t k_given_back = 0757;

struct Row {
    const char* name;
    std::vector<RefusedCall> refused;
    /// What the removal reports, each line after `left in place: "<tree>`; in any order.
    std::vector<std::string> report;
    /// What is left of "a", "a/inner" and "file", the tree's entries.
    std::vector<std::string> left;
    /// The mode of "a" afterwards, when it is left.
    mode_t a_mode = k_locked;
};

std::string because(int error) {
    return ": " + error_text(error);
}

/// The reasons each row's entry is left, and what the row then reports.
const Row k_rows[] = {
    // Gone between the listing and the open: nothing to report for it, but the tree itself
    // (still holding it here) cannot go.
    {"directory_vanished_before_opened",
     {{SYS_openat, ENOENT, 2, O_PATH, O_PATH}},
     {"\" cannot be removed" + because(ENOTEMPTY)},
     {"a", "a/inner"}},
    {"directory_cannot_be_opened",
     {{SYS_openat, EACCES, 2, O_PATH, O_PATH}},
     {"/a\" cannot be opened" + because(EACCES)},
     {"a", "a/inner"}},
    // Every file seems gone before it is unlinked: "a" is emptied again and again, and given up
    // after its last pass; the tree is not empty either, which needs no second line.
    {"file_vanished_before_unlinked",
     {{SYS_unlinkat, ENOENT, 2, k_all, 0}},
     {"/a\" cannot be removed" + because(ENOTEMPTY)},
     {"a", "a/inner", "file"},
     k_given_back},
    {"directory_not_opened_again_for_another_pass",
     {{SYS_unlinkat, ENOENT, 2, k_all, 0},
      {SYS_openat, EACCES, 2, O_PATH | O_DIRECTORY, O_PATH | O_DIRECTORY}},
     {"/a\" cannot be opened" + because(EACCES)},
     {"a", "a/inner", "file"},
     k_given_back},
    {"file_cannot_be_unlinked",
     {{SYS_unlinkat, EPERM, 2, k_all, 0}},
     {"/a/inner\" cannot be removed" + because(EPERM),
      "/file\" cannot be removed" + because(EPERM)},
     {"a", "a/inner", "file"},
     k_given_back},
    {"directory_cannot_be_removed",
     {{SYS_unlinkat, EBUSY, 2, AT_REMOVEDIR, AT_REMOVEDIR}},
     {"/a\" cannot be removed" + because(EBUSY)},
     {"a"},
     k_given_back},
    {"tree_cannot_be_listed",
     {{SYS_getdents64, EIO}},
     {"\" cannot be read" + because(EIO)},
     {"a", "a/inner", "file"}},
    {"permissions_cannot_be_given_back",
     {{SYS_chmod, EPERM}, {SYS_fchmodat, EPERM}},
     {"/a\" cannot be given its owner's permissions back" + because(EPERM)},
     {"a", "a/inner"}},
    {"tree_cannot_be_examined",
     {{SYS_statx, EIO}},
     {"\" cannot be examined" + because(EIO)},
     {"a", "a/inner", "file"}},
    {"no_descriptor_for_the_tree",
     {{SYS_fcntl, EMFILE, 1, k_all, F_DUPFD_CLOEXEC}},
     {"\" cannot be opened" + because(EMFILE)},
     {"a", "a/inner", "file"}},
};

class TreeRemovalRefused : public ::testing::TestWithParam<Row> {};

TEST_P(TreeRemovalRefused, ReportsWhatIsLeftAndWhy) {
    const Row& row = GetParam();
    const TempDir scratch = TempDir::create("support-tree-refused-");
    const fs::path tree = scratch.path() / "tree";
    fs::create_directories(tree / "a");
    write_file(tree / "a" / "inner", "x");
    write_file(tree / "file", "y");
    ASSERT_EQ(::chmod((tree / "a").c_str(), k_locked), 0) << std::strerror(errno);
    const PinnedDir pinned = pin_dir(tree);
    const UniqueFd owner(pinned.fd);
    PipeEnds report = make_cloexec_pipe();

    const int end = run_refusing(row.refused, k_safety_net, [&] {
        std::string lines;
        for (const std::string& line : remove_pinned_tree(pinned, tree)) {
            lines += line + '\0';
        }
        // A few lines: the pipe holds them all without a reader.
        return write_all(report.write.get(), lines) == 0 ? 0 : 1;
    });
    report.write.reset();
    ASSERT_EQ(end, 0) << "77: no filter, 79: the removal threw, -1: it did not end";
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(report.read.get(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string> lines = testing::split_nul_terminated(text);
    std::vector<std::string> expected;
    for (const std::string& line : row.report) {
        expected.push_back("left in place: \"" + tree.string() + line);
    }
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    for (const char* entry : {"a", "a/inner", "file"}) {
        const bool left = std::count(row.left.begin(), row.left.end(), entry) > 0;
        EXPECT_EQ(fs::exists(fs::symlink_status(tree / entry)), left) << entry;
    }
    struct stat a {};
    if (::lstat((tree / "a").c_str(), &a) == 0) {
        EXPECT_EQ(a.st_mode & 07777, row.a_mode) << std::oct << (a.st_mode & 07777);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TreeRemovalRefused, ::testing::ValuesIn(k_rows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

TEST(TreeRemovalPinRefused, ADirectoryThatCannotBeExaminedIsNotPinned) {
    const TempDir scratch = TempDir::create("support-tree-refused-");
    const RefusedCall refused[] = {{SYS_statx, EIO}};
    const int end = run_refusing(refused, k_safety_net, [&scratch] {
        try {
            const PinnedDir pinned = pin_dir(scratch.path());
            ::close(pinned.fd);
        } catch (const std::system_error& e) {
            const bool named = std::string(e.what()).starts_with("cannot examine directory '" +
                                                                 scratch.path().string() + "'");
            return e.code().value() == EIO && named ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(end, 0) << "1: pinned all the same, 2: another error";
}

}  // namespace
}  // namespace support
