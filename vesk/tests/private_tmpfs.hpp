#pragma once

// A small tmpfs for tests that need a full file system, mounted where nothing else can see it.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "fd.hpp"

namespace vesk::testing {

/// A tmpfs mounted in a mount namespace of its own, which a helper child process holds. This
/// process, and every program it starts, reach it through /proc/<child>/root; the host's mount
/// table never holds it, so a test that dies leaves nothing mounted: the namespace ends with
/// the child, and the child ends with this process (or with this object).
class PrivateTmpfs {
  public:
    /// Mounts a tmpfs of `bytes` bytes over the existing directory `mount_point` (an absolute
    /// path) in a new mount namespace. Returns nullptr and sets `why_not` where that is not
    /// possible (not root, no CAP_SYS_ADMIN, a kernel or container that forbids it).
    static std::unique_ptr<PrivateTmpfs> mount(const std::filesystem::path& mount_point,
                                               std::size_t bytes, std::string& why_not);

    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
    /// Lets the child go and reaps it; the mount goes with its namespace.
    ~PrivateTmpfs();

    /// The mounted file system's root, as this process reaches it.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

  private:
    /// Only mount() makes one.
    struct Mounted {
        explicit Mounted() = default;
    };

  public:
    PrivateTmpfs(Mounted, pid_t child, Fd hold, std::filesystem::path path)
        : m_child(child), m_hold(std::move(hold)), m_path(std::move(path)) {}

  private:
    pid_t m_child;
    Fd m_hold;  ///< the child waits until this write end closes
    std::filesystem::path m_path;
};

}  // namespace vesk::testing
