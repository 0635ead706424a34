// Bad input of every kind, through the built vesk: a clear one-line error on stderr, a non-zero
// exit, and not one file changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

// One row of the table. The fault lies either in what `arrange` leaves on disk or in `args`.
// `name` becomes part of the gtest name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct BadInput {
    std::string name;
    /// Prepares the sandbox below `work` (its .claude exists already).
    std::function<void(const std::filesystem::path& work)> arrange;
    std::vector<std::string> args;
    // 2 when the arguments themselves are refused, 1 when they are well formed and a file or
    // directory is at fault.
    int exit_code;
    std::string reason_part;
};

std::string case_name(const ::testing::TestParamInfo<BadInput>& info) {
    return info.param.name;
}

void nothing(const std::filesystem::path&) {}

// The target exists and is a regular file, so the refusal can only be about the link itself.
void symlinked_commune(const std::filesystem::path& work) {
    write_file(work / "target.md", "not a drop");
    std::filesystem::create_symlink(work / "target.md", work / ".claude/a1-commune.md");
}

void symlinked_signoff(const std::filesystem::path& work) {
    std::filesystem::create_symlink("/etc/hostname", work / ".claude/a1-signoff.md");
}

void directory_commune(const std::filesystem::path& work) {
    std::filesystem::create_directory(work / ".claude/a1-commune.md");
}

// Opening a FIFO for reading normally waits for a writer, and none comes here. A vesk that blocked
// on it would be killed at the safety-net limit and leave no exit code, which fails the row
// instead of hanging the suite.
void fifo_signoff(const std::filesystem::path& work) {
    if (::mkfifo((work / ".claude/a1-signoff.md").c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo");
    }
}

void oversized_commune(const std::filesystem::path& work) {
    write_file(work / ".claude/a1-commune.md", std::string(1024 * 1024 + 1, 'x'));
}

/// The sandbox's data directory, <home>/.zor, becomes a link to a directory so deep that the
/// agent's spool just fits what SQLite opens (504 bytes as a full path) and the psyche spool's,
/// 7 bytes longer, does not.
void data_dir_too_deep_for_sqlite(const std::filesystem::path& work) {
    const auto home = work.parent_path();
    // The suffix is 20 bytes, which leaves 484 for the data directory: 484 + 20 is exactly 504.
    constexpr std::size_t k_data_dir_bytes = 504 - std::string_view("/veskery/a1/spool.db").size();
    // The full path is what counts, so links in the home's own path are resolved before measuring.
    // The subtractions below are unsigned and need this path to be well short of 484 bytes.
    auto deep = std::filesystem::canonical(home);
    // Each round adds 100 bytes, a separator and 99 letters, and runs only with more than 150
    // left, so the last component always has over 50 bytes to fill. A 20-byte home leaves 464,
    // then 364, 264, 164 and 64 after four rounds.
    while (k_data_dir_bytes - deep.native().size() > 150) {
        deep /= std::string(99, 'd');
    }
    // One byte goes to the separator: with 64 left, 63 letters bring the path to exactly 484.
    deep /= std::string(k_data_dir_bytes - deep.native().size() - 1, 'z');
    std::filesystem::create_directories(deep);
    std::filesystem::create_directory_symlink(deep, home / ".zor");
}

// The short timeout soon ends a listener that wrongly accepts its input, so the row fails on the
// exit code without waiting for the safety net.
const std::vector<std::string> listen_args{"poll", "a1", "listen", "--setup", "--timeout", "300"};
const std::vector<std::string> download_args{"live", "psyche-download", "a1"};

std::vector<BadInput> bad_inputs() {
    std::vector<BadInput> rows = {
        {"NoArguments", nothing, {}, 2, "no command given"},
        {"UnknownCommand", nothing, {"listen"}, 2, "unknown command 'listen'"},
        {"UnknownOption",
         nothing,
         {"poll", "a1", "listen", "--setup", "--fast"},
         2,
         "unknown option '--fast'"},
        {"MissingValue",
         nothing,
         {"poll", "a1", "listen", "--setup", "--timeout"},
         2,
         "--timeout needs a value"},
        {"NonNumericValue",
         nothing,
         {"poll", "a1", "listen", "--setup", "--pulse-interval", "x"},
         2,
         "whole number, got 'x'"},
        {"ListenEmptyAgent", nothing, {"poll", "", "listen", "--setup"}, 2, "agent name is empty"},
        {"ListenDotDotAgent", nothing, {"poll", "..", "listen", "--setup"}, 2, "names a directory"},
        {"ListenSlashAgent",
         nothing,
         {"poll", "../a1", "listen", "--setup"},
         2,
         "path separator '/'"},
        {"ListenBackslashAgent",
         nothing,
         {"poll", "a\\1", "listen", "--setup"},
         2,
         "path separator '\\'"},
        {"ListenLongAgent",
         nothing,
         {"poll", std::string(129, 'a'), "listen", "--setup"},
         2,
         "129 bytes"},
        {"ListenOddCharAgent", nothing, {"poll", "a*1", "listen", "--setup"}, 2, "character '*'"},
        {"DownloadDotAgent", nothing, {"live", "psyche-download", "."}, 2, "names a directory"},
        {"ListenOptionAsAgent",
         nothing,
         {"poll", "--setup", "listen"},
         2,
         "agent name '--setup' starts with '-'"},
        {"DownloadOptionAsAgent",
         nothing,
         {"live", "psyche-download", "--setup"},
         2,
         "starts with '-'"},
        {"ListenDataDirTooDeepForSQLite", data_dir_too_deep_for_sqlite, listen_args, 1,
         "bytes long as a full path; SQLite opens databases of at most 504 bytes"},
        {"DownloadSlashAgent", nothing, {"live", "psyche-download", "x/y"}, 2, "path separator"},
    };
    const std::vector<std::pair<std::string, void (*)(const std::filesystem::path&)>> drops = {
        {"SymlinkCommune", symlinked_commune},
        {"SymlinkSignoff", symlinked_signoff},
        {"DirectoryCommune", directory_commune},
        {"FifoSignoff", fifo_signoff},
        {"OversizedCommune", oversized_commune}};
    for (const auto& [name, arrange] : drops) {
        // rfind from position 0 tests for a prefix. FifoSignoff and DirectoryCommune match neither
        // prefix and fall to the last reason.
        const std::string reason = name.rfind("Symlink", 0) == 0     ? "symbolic link"
                                   : name.rfind("Oversized", 0) == 0 ? "at most 1048576"
                                                                     : "not a regular file";
        rows.push_back({"Listen" + name, arrange, listen_args, 1, reason});
        rows.push_back({"Download" + name, arrange, download_args, 1, reason});
    }
    return rows;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, IsRefusedWithOneLineAndChangesNoFile) {
    const BadInput& bad = GetParam();
    TempDir home;
    const auto work = home.path() / "work";
    std::filesystem::create_directories(work / ".claude");
    bad.arrange(work);
    // Taken after `arrange`, so that the row's own files belong to the state that must survive.
    const auto before = testing::snapshot_tree(home.path());

    const auto r = testing::run_vesk(bad.args, work, testing::sandbox_env(home.path()));

    // The exit code is an optional, empty when a signal ended the child, and an empty one equals
    // no number.
    EXPECT_EQ(r.exit_code, bad.exit_code) << r.err;
    EXPECT_EQ(r.err.rfind("vesk: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(bad.reason_part), std::string::npos) << r.err;
    // The first newline must also be the last byte. With empty stderr both sides would be npos and
    // agree, so it is the prefix check above that catches silence.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
    EXPECT_EQ(r.out, "");
    // The tree starts at the home, so a spool created there before the refusal shows up too.
    EXPECT_EQ(testing::snapshot_tree(home.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(bad_inputs()), case_name);

TEST(BadEnvironment, NoHomeAtAllIsAClearError) {
    TempDir home;
    const auto work = home.path() / "work";
    std::filesystem::create_directories(work / ".claude");
    write_file(work / ".claude/a1-commune.md", "c");
    const auto before = testing::snapshot_tree(home.path());
    for (const auto& args : {listen_args, download_args}) {
        SCOPED_TRACE(args[0]);
        // An empty value removes the variable from the child's environment, so all three are unset
        // and not merely blank.
        const auto r =
            testing::run_vesk(args, work, {{"HOME", ""}, {"USERPROFILE", ""}, {"ZOR_HOME", ""}});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("vesk: cannot find the data directory"), std::string::npos) << r.err;
    }
    EXPECT_EQ(testing::snapshot_tree(home.path()), before);
}

TEST(Help, DocumentsTheCommandsOnStdout) {
    TempDir home;
    const auto r = testing::run_vesk({"--help"}, home.path(), testing::sandbox_env(home.path()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("vesk poll <agent> listen"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vesk live psyche-download <agent>"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace vesk
