// The walk through a sandbox that a product filled with symbolic links: links that stay inside
// the home are followed, in any component and as chains; links that lead out, loops and longer
// chains are refused with the link and what it says. Mounts are tested in suite_fixture_tests.

#include "sandbox_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

/// Where a row lays out its links: the sandbox home, and a directory beside it outside.
struct Places {
    fs::path home;
    fs::path outside;
};

struct WalkRow {
    const char* name;
    std::function<void(const Places&)> lay_out;
    /// The path walked, relative to the home.
    std::string target;
    /// What the walk must reach, relative to the home; empty when it must refuse.
    std::string reached;
    /// The refusal, with {home} and {outside} for those places and {home_name} and
    /// {outside_name} for their last components; empty when it must reach a file.
    std::string refusal;
};

/// Replaces each {home}, {outside}, {home_name} and {outside_name} in `pattern`.
std::string expanded(std::string pattern, const Places& places) {
    const std::pair<std::string, std::string> names[] = {
        {"{home}", places.home.string()},
        {"{outside}", places.outside.string()},
        {"{home_name}", places.home.filename().string()},
        {"{outside_name}", places.outside.filename().string()}};
    for (const auto& [name, value] : names) {
        for (auto at = pattern.find(name); at != std::string::npos; at = pattern.find(name, at)) {
            pattern.replace(at, name.size(), value);
            at += value.size();
        }
    }
    return pattern;
}

/// <home>/data/zor/file.md, the file most rows lead to.
void lay_data(const Places& places) {
    fs::create_directories(places.home / "data" / "zor");
    write_file(places.home / "data" / "zor" / "file.md", "inside");
}

void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

/// A chain of `count` links, l1 -> l2 -> ... -> l<count> -> data/zor/file.md, all in the home.
std::function<void(const Places&)> chain_of(int count) {
    return [count](const Places& places) {
        lay_data(places);
        for (int i = 1; i < count; ++i) {
            link("l" + std::to_string(i + 1), places.home / ("l" + std::to_string(i)));
        }
        link("data/zor/file.md", places.home / ("l" + std::to_string(count)));
    };
}

constexpr const char* k_leads_out =
    ", which leads out of the sandbox home; the suite reads nothing outside it";

class SandboxWalkLinks : public ::testing::TestWithParam<WalkRow> {
  protected:
    TempDir m_home = TempDir::create("walk-home-");
    TempDir m_outside = TempDir::create("walk-outside-");
};

TEST_P(SandboxWalkLinks, FollowsLinksThatStayInsideAndRefusesTheOthers) {
    const WalkRow& row = GetParam();
    const Places places{m_home.path(), m_outside.path()};
    write_file(places.outside / "file.md", "outside");
    row.lay_out(places);

    const SandboxEntry entry = walk_from_home(places.home, places.home / row.target);
    if (!row.refusal.empty()) {
        EXPECT_EQ(entry.refusal, expanded(row.refusal, places));
        EXPECT_FALSE(entry.parent);
        return;
    }
    ASSERT_EQ(entry.refusal, "");
    const fs::path reached = places.home / row.reached;
    EXPECT_EQ(entry.path, reached);
    EXPECT_EQ(entry.name, reached.filename().string());
    const auto looked = status_at(AT_FDCWD, reached.c_str());
    ASSERT_EQ(entry.status.has_value(), looked.has_value());
    if (!looked) {
        return;  // a dangling link: nothing there, and nothing to open
    }
    EXPECT_FALSE(S_ISLNK(entry.status->mode));
    EXPECT_TRUE(same_file(*entry.status, *looked));
    // What callers do with an entry: open its name in its parent without following a link.
    const UniqueFd opened(
        ::openat(entry.parent.get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(opened) << entry.name;
    EXPECT_TRUE(same_file(*status_of(opened.get()), *looked));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SandboxWalkLinks,
    ::testing::Values(
        // Followed: the target stays inside the home.
        WalkRow{"relative_link_to_a_directory",
                [](const Places& p) {
                    lay_data(p);
                    link("data/zor", p.home / ".zor");
                },
                ".zor/file.md", "data/zor/file.md", ""},
        WalkRow{"absolute_link_to_a_directory",
                [](const Places& p) {
                    lay_data(p);
                    link(p.home / "data" / "zor", p.home / ".zor");
                },
                ".zor/file.md", "data/zor/file.md", ""},
        WalkRow{"relative_link_as_the_last_component",
                [](const Places& p) {
                    lay_data(p);
                    link("file.md", p.home / "data" / "zor" / "link.md");
                },
                "data/zor/link.md", "data/zor/file.md", ""},
        WalkRow{"absolute_link_as_the_last_component",
                [](const Places& p) {
                    lay_data(p);
                    link(p.home / "data" / "zor" / "file.md", p.home / "context.md");
                },
                "context.md", "data/zor/file.md", ""},
        WalkRow{"absolute_link_with_dots_and_doubled_slashes",
                [](const Places& p) {
                    lay_data(p);
                    link(p.home.string() + "/./data//zor/", p.home / ".zor");
                },
                ".zor/file.md", "data/zor/file.md", ""},
        WalkRow{"relative_link_up_and_down_again",
                [](const Places& p) {
                    lay_data(p);
                    link("../../data/zor", p.home / "a" / "b" / "zor");
                },
                "a/b/zor/file.md", "data/zor/file.md", ""},
        WalkRow{"link_to_a_directory_as_the_last_component",
                [](const Places& p) {
                    lay_data(p);
                    link("data/zor/", p.home / ".zor");
                },
                ".zor", "data/zor", ""},
        WalkRow{"links_within_a_link_target",
                [](const Places& p) {
                    lay_data(p);
                    link("data", p.home / "d");
                    link("d/zor/../zor", p.home / "z");
                },
                "z/file.md", "data/zor/file.md", ""},
        WalkRow{"dangling_link_inside",
                [](const Places& p) { link("missing.md", p.home / "c.md"); }, "c.md", "missing.md",
                ""},
        WalkRow{"chain_of_forty_links", chain_of(40), "l1", "data/zor/file.md", ""},

        // Refused: the target leads out, or the walk follows too many links.
        WalkRow{"chain_of_forty_one_links", chain_of(41), "l1", "",
                R"({home}/l41 is a symbolic link to "data/zor/file.md", one more than the 40 )"
                "symbolic links the suite follows on one path (a loop, or a chain too long)"},
        WalkRow{"loop",
                [](const Places& p) {
                    link("b", p.home / "a");
                    link("a", p.home / "b");
                },
                "a/file.md", "",
                R"({home}/a is a symbolic link to "b", one more than the 40 symbolic links the )"
                "suite follows on one path (a loop, or a chain too long)"},
        WalkRow{"absolute_link_out", [](const Places& p) { link(p.outside, p.home / ".zor"); },
                ".zor/file.md", "",
                std::string(R"({home}/.zor is a symbolic link to "{outside}")") + k_leads_out},
        WalkRow{"absolute_link_out_as_the_last_component",
                [](const Places& p) { link(p.outside / "file.md", p.home / "context.md"); },
                "context.md", "",
                std::string(R"({home}/context.md is a symbolic link to "{outside}/file.md")") +
                    k_leads_out},
        WalkRow{"relative_link_out",
                [](const Places& p) {
                    link(fs::path("../..") / p.outside.filename(), p.home / "a" / "zor");
                },
                "a/zor/file.md", "",
                std::string(R"({home}/a/zor is a symbolic link to "../../{outside_name}")") +
                    k_leads_out},
        WalkRow{"dot_dot_above_the_home",
                [](const Places& p) { link("../../..", p.home / "a" / "up"); }, "a/up/etc/passwd",
                "", std::string(R"({home}/a/up is a symbolic link to "../../..")") + k_leads_out},
        WalkRow{"dot_dot_above_the_home_from_a_nested_target",
                [](const Places& p) {
                    lay_data(p);
                    link("data", p.home / "d");
                    // "d" resolves inside, then the second ".." of this link steps above the home.
                    link("d/../..", p.home / "x");
                },
                "x/file.md", "",
                std::string(R"({home}/x is a symbolic link to "d/../..")") + k_leads_out},
        WalkRow{"absolute_link_back_in_through_dot_dot",
                [](const Places& p) {
                    lay_data(p);
                    link(p.home / ".." / p.home.filename() / "data", p.home / "d");
                },
                "d/zor/file.md", "",
                std::string(R"({home}/d is a symbolic link to "{home}/../{home_name}/data")") +
                    k_leads_out},
        WalkRow{"link_to_the_home_itself", [](const Places& p) { link(".", p.home / "self"); },
                "self", "",
                R"({home}/self is a symbolic link to ".", which leads to the sandbox home )"
                "itself, not to a file inside it"},
        WalkRow{"link_to_a_file_on_the_way",
                [](const Places& p) {
                    lay_data(p);
                    link("data/zor/file.md", p.home / ".zor");
                },
                ".zor/file.md", "",
                "{home}/data/zor/file.md is not a directory (a regular file) (reached through "
                R"(the symbolic link {home}/.zor to "data/zor/file.md"))"},
        WalkRow{"absolute_link_to_a_file_with_a_final_slash",
                [](const Places& p) {
                    lay_data(p);
                    link(p.home.string() + "/data/zor/file.md/", p.home / "context.md");
                },
                "context.md", "",
                "{home}/data/zor/file.md is not a directory (a regular file) (reached through the "
                R"(symbolic link {home}/context.md to "{home}/data/zor/file.md/"))"},
        WalkRow{"link_to_a_missing_directory",
                [](const Places& p) { link("nowhere", p.home / ".zor"); }, ".zor/file.md", "",
                "{home}/nowhere: No such file or directory (reached through the symbolic link "
                R"({home}/.zor to "nowhere"))"},
        WalkRow{"missing_directory_named_with_controls",
                [](const Places& p) { link("a\x1b]0;b\x07", p.home / ".zor"); }, ".zor/file.md", "",
                R"({home}/a\u{1b}]0;b\u{7}: No such file or directory (reached through the )"
                R"(symbolic link {home}/.zor to "a\u{1b}]0;b\u{7}"))"},
        WalkRow{"link_target_with_controls",
                [](const Places& p) { link("/\x1b[2J\n", p.home / ".zor"); }, ".zor/file.md", "",
                R"({home}/.zor is a symbolic link to "/\u{1b}[2J\n")" + std::string(k_leads_out)},
        WalkRow{"absolute_link_to_the_home_on_the_way",
                [](const Places& p) {
                    lay_data(p);
                    link(p.home, p.home / "h");
                },
                "h/data/zor/file.md", "data/zor/file.md", ""}),
    [](const ::testing::TestParamInfo<WalkRow>& row) { return std::string(row.param.name); });

/// What the caller asks for must name a file below the home, plainly: the walk takes no other
/// path, whatever is there.
TEST(SandboxWalkTargets, APathNotPlainlyBelowTheHomeIsRefused) {
    const TempDir home = TempDir::create("walk-home-");
    const TempDir outside = TempDir::create("walk-outside-");
    fs::create_directories(home.path() / "data");
    write_file(home.path() / "data" / "file.md", "inside");
    write_file(outside.path() / "file.md", "outside");
    const fs::path targets[] = {
        outside.path() / "file.md",
        home.path(),
        home.path() / ".." / home.path().filename() / "data",
        home.path() / "." / "data",
        home.path() / "data" / "",
        fs::path("data") / "file.md",
    };
    for (const fs::path& target : targets) {
        const SandboxEntry entry = walk_from_home(home.path(), target);
        EXPECT_EQ(entry.refusal, "not inside the sandbox home " + home.path().string()) << target;
        EXPECT_FALSE(entry.missing) << target;
        EXPECT_FALSE(entry.parent) << target;
    }
}

/// The home is the suite's own directory, but the product may have replaced it meanwhile.
TEST(SandboxWalkHome, AHomeReplacedByALinkIsNotFollowed) {
    const TempDir scratch = TempDir::create("walk-home-");
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "file.md", "elsewhere");
    const fs::path home = scratch.path() / "home";
    fs::create_symlink(elsewhere, home);
    const SandboxEntry entry = walk_from_home(home, home / "file.md");
    EXPECT_EQ(entry.refusal, home.string() + ": " + error_text(ENOTDIR));
    EXPECT_FALSE(entry.parent);
    EXPECT_FALSE(entry.status);
}

/// The home named with a final slash, as a caller may join it: links naming it as the suite does
/// are followed all the same.
TEST(SandboxWalkHome, AHomeNamedWithAFinalSlashIsTheSameHome) {
    const TempDir scratch = TempDir::create("walk-home-");
    const Places places{scratch.path(), scratch.path()};
    lay_data(places);
    link(places.home / "data" / "zor", places.home / ".zor");  // absolute: it names the home
    const fs::path home = places.home / "";
    const SandboxEntry entry = walk_from_home(home, home / ".zor" / "file.md");
    ASSERT_EQ(entry.refusal, "");
    EXPECT_EQ(entry.name, "file.md");
    EXPECT_TRUE(entry.status && S_ISREG(entry.status->mode));
}

/// Only the regular file seen is the regular file seen: not another kind of file, even the same
/// one, and not another regular file.
TEST(SandboxWalkOpen, OnlyTheRegularFileSeenIsTheRegularFileSeen) {
    const TempDir scratch = TempDir::create("walk-open-");
    ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0600), 0) << error_text(errno);
    fs::create_directories(scratch.path() / "dir");
    write_file(scratch.path() / "file.md", "regular");
    write_file(scratch.path() / "other.md", "another");
    const UniqueFd dir(::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const auto seen = status_at(dir.get(), "file.md");
    ASSERT_TRUE(seen);
    for (const char* name : {"fifo", "dir", "file.md", "other.md"}) {
        const OpenedFile opened = open_reached(dir.get(), name);
        ASSERT_EQ(opened.error, 0) << name;
        ASSERT_TRUE(opened.fd) << name;
        const auto itself = status_at(dir.get(), name);
        ASSERT_TRUE(itself) << name;
        const bool regular = S_ISREG(itself->mode);
        EXPECT_EQ(opened.is_regular_file_seen(*itself), regular) << name;
        EXPECT_EQ(opened.is_regular_file_seen(*seen), std::string_view(name) == "file.md") << name;
    }
    const OpenedFile missing = open_reached(dir.get(), "missing.md");
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.fd);
    EXPECT_FALSE(missing.is_regular_file_seen(*seen));
}

}  // namespace
}  // namespace support
