// The sandbox as the product finds it: the suite promises a fresh home with exactly its layout,
// the environment that points every lookup into it, and the rest of the environment untouched.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

#include "fake_contract.hpp"
#include "fake_run.hpp"
#include "fake_vesk_path.hpp"

namespace fake_vesk {
namespace {

namespace fs = std::filesystem;

/// The product path the suite was built with; settings.json must name it.
constexpr std::string_view k_own_path = FAKE_VESK_PATH;

// An unset variable gives nullopt while one set to nothing gives an empty string, so callers can
// tell the two apart. The name is copied into a std::string because getenv needs a terminated
// string, which a string_view does not promise.
std::optional<std::string> env_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Adds at most one line: one wording for an unset variable, another for a wrong value. The {:?}
// format quotes and escapes, so an empty value or a stray newline stays visible in the report.
void expect_env(std::vector<std::string>& problems, std::string_view name,
                const std::string& expected) {
    const auto value = env_value(name);
    if (!value) {
        problems.push_back(fmt::format("{} is not set, expected {:?}", name, expected));
    } else if (*value != expected) {
        problems.push_back(fmt::format("{} is {:?}, expected {:?}", name, *value, expected));
    }
}

/// Every entry under `home`, relative, directories with a trailing "/".
std::set<std::string> entries_under(const fs::path& home) {
    std::set<std::string> entries;
    // The iterator does not descend into symbolic links to directories, but is_directory() below
    // follows them, so such a link appears as one entry with a trailing "/". A directory that
    // cannot be read throws out of the whole check.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        std::string name = fs::relative(entry.path(), home).string();
        if (entry.is_directory()) {
            name += "/";
        } else if (!entry.is_regular_file()) {
            // The suffix keeps a FIFO or socket from matching an expected name: one in place of
            // settings.json is reported both as missing and as unexpected.
            name += " (neither file nor directory)";
        }
        entries.insert(std::move(name));
    }
    return entries;
}

void expect_file(std::vector<std::string>& problems, const fs::path& file,
                 std::string_view expected) {
    std::error_code error;
    // With the error code, a path that cannot be examined gives false instead of throwing.
    if (!fs::is_regular_file(file, error)) {
        return;  // Reported with the layout.
    }
    const std::string content = read_whole_file(file);
    if (content != expected) {
        problems.push_back(
            fmt::format("{} holds {:?}, expected {:?}", file.string(), content, expected));
    }
}

}  // namespace

std::vector<std::string> sandbox_problems(const Run& run) {
    std::vector<std::string> problems;
    std::error_code error;
    const fs::path& home = run.home;
    if (home.empty() || !home.is_absolute() || !fs::is_directory(home)) {
        problems.push_back(fmt::format("HOME {:?} is not an absolute directory", home.string()));
        return problems;
    }
    // The sandbox is made under the suite's TMPDIR; the product's own is inside the sandbox.
    if (const auto tmpdir = env_value("TMPDIR"); !tmpdir || *tmpdir != (home / "tmp").string()) {
        problems.push_back(fmt::format("TMPDIR is {:?}, expected {:?}", tmpdir.value_or("(unset)"),
                                       (home / "tmp").string()));
    }
    expect_env(problems, "USERPROFILE", home.string());
    expect_env(problems, "ZOR_HOME", (home / ".zor").string());
    expect_env(problems, "ZOR_TRAMPOLINE_GUARD", "1");
    expect_env(problems, k_passthrough_variable, std::string(k_passthrough_value));

    if (!fs::equivalent(run.cwd, home / "work", error)) {
        problems.push_back(fmt::format("working directory is {:?}, expected {:?}", run.cwd.string(),
                                       (home / "work").string()));
    }

    const std::set<std::string> layout{".claude/",
                                       ".claude/LIVE_AGENT_IDS.json",
                                       ".claude/plugins/",
                                       ".claude/settings.json",
                                       "tmp/",
                                       "work/",
                                       "work/.claude/"};
    const std::set<std::string> drops{fmt::format("work/.claude/{}-commune.md", run.agent),
                                      fmt::format("work/.claude/{}-signoff.md", run.agent)};
    const auto found = entries_under(home);
    for (const auto& entry : layout) {
        if (!found.contains(entry)) {
            problems.push_back(fmt::format("missing {}", entry));
        }
    }
    for (const auto& entry : found) {
        if (!layout.contains(entry) && !drops.contains(entry)) {
            problems.push_back(fmt::format("unexpected {}", entry));
        }
    }
    if (std::none_of(drops.begin(), drops.end(),
                     [&](const std::string& drop) { return found.contains(drop); })) {
        problems.push_back("no drop file of the agent");
    }

    // The product runs as the sandbox's owner; nobody else may look into it.
    if (const auto mode = fs::status(home, error).permissions(); mode != fs::perms::owner_all) {
        problems.push_back(fmt::format("{} has mode {:o}, expected 700", home.string(),
                                       static_cast<unsigned>(mode)));
    }
    for (const auto& entry : layout) {
        const fs::path path = home / entry;
        if (entry.ends_with("/") &&
            (fs::status(path, error).permissions() &
             (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
            problems.push_back(
                fmt::format("{} has mode {:o}, open to others", entry,
                            static_cast<unsigned>(fs::status(path, error).permissions())));
        }
    }

    // A product that takes a parent of 1 for a supervisor that died must not be misled: its
    // parent is alive and is not an init.
    if (::getppid() == 1) {
        problems.push_back("the product's parent is PID 1");
    }
    // Only its three standard streams reach it, whatever the suite holds.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
        const std::string name = fd.path().filename().string();
        if (name != "0" && name != "1" && name != "2" &&
            !fs::equivalent(fd.path(), "/proc/self/fd", error) &&
            fs::read_symlink(fd.path(), error).string().find("/proc/") != 0) {
            problems.push_back(fmt::format("descriptor {} reached the product ({})", name,
                                           fs::read_symlink(fd.path(), error).string()));
        }
    }

    expect_file(problems, home / ".claude" / "settings.json",
                fmt::format(R"({{"env":{{"VESK":"{}","LIVE":"{} live"}},"hooks":{{}}}})",
                            k_own_path, k_own_path));
    expect_file(problems, home / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
    return problems;
}

}  // namespace fake_vesk
