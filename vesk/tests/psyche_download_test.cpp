#include "psyche_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "append_intent.hpp"
#include "content_hash.hpp"
#include "live_context_append.hpp"
#include "live_context_check.hpp"
#include "test_constants.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace vesk {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const FileTime k_written = testing::k_drop_time + std::chrono::nanoseconds(5);

DropFile drop(DropKind kind, std::string body) {
    return {kind, "/w/.claude/a-x.md", k_written, std::move(body), 0, 0};
}

TEST(PendingSection, HeaderTimeAndBody) {
    EXPECT_EQ(pending_section(drop(DropKind::commune, "hello")),
              "## Pending Commune (written 2026-12-20T04:37:37.000000005Z)\n\nhello\n\n");
    // A body that ends its own line gets no second line end.
    EXPECT_EQ(pending_section(drop(DropKind::signoff, "bye\n")),
              "## Pending Signoff (written 2026-12-20T04:37:37.000000005Z)\n\nbye\n\n");
    // An empty body is an empty line.
    EXPECT_EQ(pending_section(drop(DropKind::commune, "")),
              "## Pending Commune (written 2026-12-20T04:37:37.000000005Z)\n\n\n\n");
}

TEST(PendingSection, InvalidUtf8BecomesReplacement) {
    const std::string section = pending_section(drop(DropKind::commune, "a\xC3z\xFF"));
    EXPECT_TRUE(is_valid_utf8(section));
    EXPECT_NE(section.find("a\xEF\xBF\xBDz\xEF\xBF\xBD\n"), std::string::npos) << section;
}

TEST(PendingText, CommuneBeforeSignoffAndEmptyWhenNothingPending) {
    const std::string both =
        pending_text(drop(DropKind::commune, "c"), drop(DropKind::signoff, "s"));
    EXPECT_LT(both.find("## Pending Commune"), both.find("## Pending Signoff"));
    EXPECT_EQ(pending_text(std::nullopt, drop(DropKind::signoff, "s")),
              pending_section(drop(DropKind::signoff, "s")));
    EXPECT_EQ(pending_text(std::nullopt, std::nullopt), "");
}

TEST(AppendWhole, CreatesDirectoriesAndAppends) {
    TempDir dir;
    const auto path = dir.path() / "a" / "b" / "live_context.md";
    append_whole(path, "one\n");
    append_whole(path, "two\n");
    EXPECT_EQ(read_file(path), "one\ntwo\n");
}

// The live context file and its intent record are the user's files, made as any file is:
// 0644 less the umask.
TEST(AppendWhole, CreatesItsFilesWithTheUsualMode) {
    TempDir dir;
    const auto path = dir.path() / "live_context.md";
    const mode_t mask = ::umask(022);
    append_whole(path, "one\n");
    ::umask(mask);
    for (const auto& file : {path, intent_record_path(path)}) {
        EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644))
            << file;
    }
}

// Nothing to append (no space to reserve) changes nothing.
TEST(AppendWhole, AnEmptyTextChangesNothing) {
    TempDir dir;
    const auto path = dir.path() / "live_context.md";
    append_whole(path, "one\n");
    append_whole(path, "");
    EXPECT_EQ(read_file(path), "one\n");
    EXPECT_EQ(parse_intent_record(read_file(intent_record_path(path))), std::nullopt);
}

TEST(AppendWhole, RefusesToWriteThroughASymlink) {
    TempDir dir;
    write_file(dir.path() / "elsewhere", "keep");
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "live_context.md");
    EXPECT_THROW(append_whole(dir.path() / "live_context.md", "x"), std::exception);
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "keep");
}

/// A sandbox home with a work directory and its .claude, as the commands expect.
class PsycheDownloadRun : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(m_work / ".claude"); }
    std::filesystem::path drop_path(const char* kind) const {
        return testing::drop_path(m_work, kind);
    }
    std::filesystem::path context() const {
        return testing::sandbox_data(m_home.path()).live_context();
    }
    TempDir m_home;
    std::filesystem::path m_work = m_home.path() / "work";
};

TEST_F(PsycheDownloadRun, PrintsAndAppendsTheSameBytesAndLeavesDropsAlone) {
    write_file(drop_path("commune"), "commune body one");
    write_file(drop_path("signoff"), "signoff body two \xFF");
    const auto before = testing::snapshot_tree(m_work);
    const auto r = testing::run_vesk({"live", "psyche-download", "a1"}, m_work,
                                     testing::sandbox_env(m_home.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(context()), r.out);
    EXPECT_TRUE(is_valid_utf8(r.out));
    EXPECT_LT(r.out.find("## Pending Commune (written "),
              r.out.find("## Pending Signoff (written "));
    EXPECT_NE(r.out.find("commune body one"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signoff body two \xEF\xBF\xBD"), std::string::npos) << r.out;
    EXPECT_EQ(testing::snapshot_tree(m_work), before);

    // A second run appends again what is still pending.
    const auto again = testing::run_vesk({"live", "psyche-download", "a1"}, m_work,
                                         testing::sandbox_env(m_home.path()));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_file(context()), r.out + again.out);
}

TEST_F(PsycheDownloadRun, NothingPendingPrintsNothingAndCreatesNothing) {
    const auto r = testing::run_vesk({"live", "psyche-download", "a1"}, m_work,
                                     testing::sandbox_env(m_home.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(testing::sandbox_data(m_home.path()).data));
}

// Nothing pending, nothing to open: a data directory that cannot hold the live context file (a
// regular file in its path) is no error until something is to be appended.
TEST_F(PsycheDownloadRun, NothingPendingLooksNoFurtherThanItMust) {
    const auto data = testing::sandbox_data(m_home.path()).data;
    std::filesystem::create_directories(data);
    write_file(data / "psyches", "a regular file");
    const auto r = testing::run_vesk({"live", "psyche-download", "a1"}, m_work,
                                     testing::sandbox_env(m_home.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// A download with nothing to append still cuts back what a download killed mid-append left,
// and creates nothing.
TEST_F(PsycheDownloadRun, NothingPendingCutsBackATornAppend) {
    write_file(drop_path("commune"), "commune body one");
    const auto env = testing::sandbox_env(m_home.path());
    const auto first = testing::run_vesk({"live", "psyche-download", "a1"}, m_work, env);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // What a kill after 10 bytes of the next append leaves.
    write_file(context(), first.out + first.out.substr(0, 10));
    testing::write_intent_record(context(), first.out.size(), first.out);
    std::filesystem::remove(drop_path("commune"));

    const auto r = testing::run_vesk({"live", "psyche-download", "a1"}, m_work, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(context()), first.out);
    EXPECT_EQ(testing::recorded_intent(context()), std::nullopt);
}

// Notes that someone appended after a killed download are never cut: the download leaves the
// file as it is, says so in one line, and succeeds (nothing failed, nothing was lost).
TEST_F(PsycheDownloadRun, NothingPendingKeepsNotesAppendedAfterAKill) {
    write_file(drop_path("commune"), "commune body one");
    const auto env = testing::sandbox_env(m_home.path());
    const auto first = testing::run_vesk({"live", "psyche-download", "a1"}, m_work, env);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // What a kill after 10 bytes of the next append leaves, and then the user's notes.
    const std::string file = first.out + first.out.substr(0, 10) + "\nnotes of my own\n";
    write_file(context(), file);
    testing::write_intent_record(context(), first.out.size(), first.out);
    std::filesystem::remove(drop_path("commune"));

    const auto r = testing::run_vesk({"live", "psyche-download", "a1"}, m_work, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vesk: live context " + context().string() +
                         " changed after an interrupted download; left as it is\n");
    EXPECT_EQ(read_file(context()), file);
    EXPECT_EQ(testing::recorded_intent(context()), std::nullopt);
}

// The data directory is the user's own: a link there (a .zor kept with the dotfiles) is
// followed, unlike a drop that is a link.
TEST_F(PsycheDownloadRun, FollowsALinkedDataDirectory) {
    const auto dotfiles = m_home.path() / "dotfiles" / "zor";
    std::filesystem::create_directories(dotfiles);
    const auto data = testing::sandbox_data(m_home.path()).data;
    std::filesystem::create_directory_symlink(dotfiles, data);
    write_file(drop_path("signoff"), "through the link");
    const auto r = testing::run_vesk({"live", "psyche-download", "a1"}, m_work,
                                     testing::sandbox_env(m_home.path()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(testing::DataLayout{dotfiles}.live_context()), r.out);
    EXPECT_TRUE(std::filesystem::is_symlink(data));
}

TEST_F(PsycheDownloadRun, TwoConcurrentRunsNeverInterleave) {
    // Large bodies make each append many pages long, so an unlocked, split write would show.
    const std::string commune(900 * 1024, 'c');
    const std::string signoff(900 * 1024, 's');
    write_file(drop_path("commune"), commune);
    write_file(drop_path("signoff"), signoff);
    const auto env = testing::sandbox_env(m_home.path());
    testing::ChildProcess first(testing::vesk_argv({"live", "psyche-download", "a1"}), m_work, env);
    testing::ChildProcess second(testing::vesk_argv({"live", "psyche-download", "a1"}), m_work,
                                 env);
    const auto r1 = first.finish(std::chrono::seconds(10));
    const auto r2 = second.finish(std::chrono::seconds(10));
    ASSERT_EQ(r1.exit_code, 0) << r1.err;
    ASSERT_EQ(r2.exit_code, 0) << r2.err;
    ASSERT_EQ(r1.out, r2.out);
    // Both appends are whole: the file is exactly the one text twice.
    EXPECT_TRUE(read_file(context()) == r1.out + r1.out) << "interleaved appends";
}

}  // namespace
}  // namespace vesk
