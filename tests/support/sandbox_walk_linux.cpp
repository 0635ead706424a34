// Walks through a sandbox that a hostile product may have filled with links and mounts. Linux-only:
// O_PATH descriptors let a walk hold each directory it passes without reading or following
// anything, and file_status.hpp gives mount ids.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>
#include <vector>

#include "sandbox_walk.hpp"
#include "text.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_other_mount =
    " is on another mount than the sandbox home; the suite reads nothing across a mount";

/// Symbolic links one walk follows at most, as many as the kernel follows on one path.
constexpr int k_max_links = 40;

/// A symbolic link the walk followed: where it is and what it says.
struct FollowedLink {
    fs::path path;
    std::string target;
};

/// A component still to be walked, and the link whose target it comes from (none: it comes from
/// the path the caller gave).
struct Pending {
    std::string name;
    std::optional<std::size_t> link;
};

/// A directory below the home that the walk stands in or passed through on its way there.
struct Level {
    std::string name;
    FileStatus status;
};

/// Why a walk stopped; thrown inside the walk only, and turned into the entry's refusal.
struct Refusal {
    std::string text;
    /// Set when the walk stopped only because a directory on the way does not exist.
    bool missing = false;
};

/// One walk from the home. It stands in one directory at a time (the home, or the last of
/// `m_levels`), holding it by an O_PATH descriptor; a link's target is walked in its place, and
/// `..` goes back up one level, never above the home.
class Walk {
  public:
    Walk(const fs::path& home, UniqueFd home_dir, const FileStatus& home_status)
        : m_home(home), m_home_dir(std::move(home_dir)), m_home_status(home_status) {}

    SandboxEntry to(const std::vector<std::string>& components) {
        std::deque<Pending> pending;
        for (const std::string& name : components) {
            pending.push_back(Pending{name, std::nullopt});
        }
        while (!pending.empty()) {
            const Pending component = std::move(pending.front());
            pending.pop_front();
            const bool last = pending.empty();
            if (component.name.empty() || component.name == ".") {
                continue;
            }
            if (component.name == "..") {
                go_up(component.link);
                continue;
            }
            const auto status = status_at(current(), component.name.c_str());
            if (!status && (errno != ENOENT || !last)) {
                const bool missing = errno == ENOENT;
                Refusal refusal = refused(here(component.name).string() + ": " + error_text(errno));
                refusal.missing = missing;
                throw refusal;
            }
            if (status && S_ISLNK(status->mode)) {
                follow(component.name, pending);
                continue;
            }
            if (last) {
                return reached(component.name, status);
            }
            enter(component.name, *status);
        }
        // The last component was "." or ".." or an empty one (a link's target ending in "/"): what
        // the walk reached is the directory it stands in.
        return reached_directory();
    }

  private:
    int current() const { return m_levels.empty() ? m_home_dir.get() : m_dir.get(); }

    /// The path of `name` in the directory the walk stands in, links resolved.
    fs::path here(std::string_view name = {}) const {
        fs::path path = m_home;
        for (const Level& level : m_levels) {
            path /= level.name;
        }
        return name.empty() ? path : path / name;
    }

    /// The refusal `why`, with the link that led there when the walk followed one.
    Refusal refused(std::string why) const {
        if (!m_links.empty()) {
            const FollowedLink& link = m_links.back();
            why += " (reached through the symbolic link " + link.path.string() + " to " +
                   quoted_single_line(link.target) + ")";
        }
        return Refusal{std::move(why)};
    }

    /// The refusal of a link that leads where the walk does not go.
    Refusal refused_link(std::size_t link, std::string_view why) const {
        return Refusal{m_links[link].path.string() + " is a symbolic link to " +
                       quoted_single_line(m_links[link].target) + ", " + std::string(why)};
    }

    static std::string_view leads_out() {
        return "which leads out of the sandbox home; the suite reads nothing outside it";
    }

    /// Steps into the directory `name` (looked at as `status`) of the directory the walk stands
    /// in, on the home's mount and exactly the file looked at.
    void enter(const std::string& name, const FileStatus& status) {
        if (!S_ISDIR(status.mode)) {
            throw refused(here(name).string() + " is not a directory (" +
                          std::string(file_kind(status.mode)) + ")");
        }
        if (!same_mount(status, m_home_status)) {
            throw refused(here(name).string() + k_other_mount);
        }
        UniqueFd next(
            ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const auto opened = next ? status_of(next.get()) : std::nullopt;
        if (!opened) {
            throw refused(here(name).string() + ": " + error_text(errno));
        }
        // What was opened must be what was looked at: the product may still be changing things.
        if (!same_file(*opened, status) || !same_mount(*opened, m_home_status)) {
            throw refused(here(name).string() + " changed while the suite walked through it");
        }
        m_levels.push_back(Level{name, status});
        m_dir = std::move(next);
    }

    /// Steps back into the directory the walk passed through last; `link` is the link whose
    /// target said "..". Above the home lies what the suite never reads.
    void go_up(std::optional<std::size_t> link) {
        if (m_levels.empty()) {
            // The caller's own path has no "..", so this one comes from a link.
            throw link ? refused_link(*link, leads_out())
                       : refused(here().string() + " has no directory above it in the sandbox");
        }
        UniqueFd parent(::openat(current(), "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const auto opened = parent ? status_of(parent.get()) : std::nullopt;
        if (!opened) {
            throw refused(here().string() + "/..: " + error_text(errno));
        }
        const FileStatus& expected =
            m_levels.size() == 1 ? m_home_status : m_levels[m_levels.size() - 2].status;
        if (!same_file(*opened, expected) || !same_mount(*opened, expected)) {
            throw refused(here().string() + " was moved while the suite walked through it");
        }
        m_levels.pop_back();
        m_dir = m_levels.empty() ? UniqueFd() : std::move(parent);
    }

    /// Puts the target of the link `name` (in the directory the walk stands in) before the
    /// components still to walk. An absolute target must name a place inside the home, where the
    /// walk then starts again.
    void follow(const std::string& name, std::deque<Pending>& pending) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(current(), name.c_str(), target.data(), target.size());
        if (length < 0) {
            throw refused(here(name).string() + ": " + error_text(errno));
        }
        if (static_cast<std::size_t>(length) == target.size()) {
            throw refused(here(name).string() + " is a symbolic link longer than the " +
                          std::to_string(PATH_MAX) + " bytes of a path");
        }
        target.resize(static_cast<std::size_t>(length));
        m_links.push_back(FollowedLink{here(name), target});
        const std::size_t link = m_links.size() - 1;
        if (m_links.size() > k_max_links) {
            throw refused_link(link, "one more than the " + std::to_string(k_max_links) +
                                         " symbolic links the suite follows on one path (a "
                                         "loop, or a chain too long)");
        }
        std::vector<std::string> components;
        for (const fs::path& component : fs::path(target)) {
            components.push_back(component.string());
        }
        if (fs::path(target).is_absolute()) {
            components = beneath_home(components, link);
            m_levels.clear();
            m_dir.reset();
        }
        for (auto component = components.rbegin(); component != components.rend(); ++component) {
            pending.push_front(Pending{*component, link});
        }
    }

    /// The components of an absolute link target after the home's own: the target must name the
    /// home as the suite does (with "." and doubled slashes allowed), not through "..".
    std::vector<std::string> beneath_home(const std::vector<std::string>& components,
                                          std::size_t link) const {
        std::vector<std::string> meaningful;
        for (const std::string& component : components) {
            if (!component.empty() && component != ".") {
                meaningful.push_back(component);
            }
        }
        std::vector<std::string> home;
        for (const fs::path& component : m_home) {
            if (!component.empty() && component != ".") {
                home.push_back(component.string());
            }
        }
        if (meaningful.size() < home.size() ||
            !std::equal(home.begin(), home.end(), meaningful.begin())) {
            throw refused_link(link, leads_out());
        }
        std::vector<std::string> beneath(
            meaningful.begin() + static_cast<std::ptrdiff_t>(home.size()), meaningful.end());
        // A target ending in "/" must name a directory: fs::path gives it an empty last component.
        if (!components.empty() && components.back().empty()) {
            beneath.emplace_back();
        }
        return beneath;
    }

    /// The entry for `name` in the directory the walk stands in, looked at as `status` (none when
    /// nothing is there).
    SandboxEntry reached(const std::string& name, const std::optional<FileStatus>& status) {
        if (status && !same_mount(*status, m_home_status)) {
            throw refused(here(name).string() + k_other_mount);
        }
        SandboxEntry entry;
        entry.path = here(name);
        entry.name = name;
        entry.status = status;
        entry.parent = m_levels.empty() ? UniqueFd(::fcntl(m_home_dir.get(), F_DUPFD_CLOEXEC, 0))
                                        : std::move(m_dir);
        if (!entry.parent) {
            throw refused(here().string() + ": " + error_text(errno));
        }
        return entry;
    }

    /// The entry for the directory the walk stands in: its name in the directory above.
    SandboxEntry reached_directory() {
        if (m_levels.empty()) {
            // The caller's own path names a file inside the home, so a link led back to it.
            throw m_links.empty() ? refused("not inside the sandbox home " + m_home.string())
                                  : refused_link(m_links.size() - 1,
                                                 "which leads to the sandbox home itself, not to a "
                                                 "file inside it");
        }
        const Level level = m_levels.back();
        go_up(std::nullopt);
        const auto status = status_at(current(), level.name.c_str());
        if (!status || !same_file(*status, level.status)) {
            throw refused(here(level.name).string() + " changed while the suite walked through it");
        }
        return reached(level.name, status);
    }

    const fs::path& m_home;
    UniqueFd m_home_dir;
    const FileStatus m_home_status;
    std::vector<Level> m_levels;
    /// The directory the walk stands in, when that is below the home.
    UniqueFd m_dir;
    std::vector<FollowedLink> m_links;
};

}  // namespace

SandboxEntry walk_from_home(const fs::path& home, const fs::path& target) {
    SandboxEntry entry;
    const fs::path relative = target.lexically_relative(home);
    std::vector<std::string> components;
    for (const fs::path& component : relative) {
        components.push_back(component.string());
    }
    const bool inside =
        !components.empty() &&
        std::none_of(components.begin(), components.end(),
                     [](const std::string& c) { return c.empty() || c == "." || c == ".."; });
    if (!target.is_absolute() || !inside) {
        entry.refusal = "not inside the sandbox home " + home.string();
        return entry;
    }
    // The home itself is the suite's own directory; its last component is still not followed, in
    // case the product replaced it with a link.
    UniqueFd dir(::open(home.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto home_status = dir ? status_of(dir.get()) : std::nullopt;
    if (!home_status) {
        entry.refusal = home.string() + ": " + error_text(errno);
        return entry;
    }
    try {
        return Walk(home, std::move(dir), *home_status).to(components);
    } catch (const Refusal& refusal) {
        // Link targets and the names reached through them are the product's text.
        entry.refusal = terminal_safe(refusal.text);
        entry.missing = refusal.missing;
        return entry;
    }
}

OpenedFile open_reached(int parent, const std::string& name) noexcept {
    OpenedFile opened;
    opened.fd.reset(
        ::openat(parent, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!opened.fd) {
        opened.error = errno;
        return opened;
    }
    opened.status = status_of(opened.fd.get());
    if (!opened.status) {
        opened.error = errno;
    }
    return opened;
}

}  // namespace support
