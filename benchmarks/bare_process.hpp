#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

/// A child started with nothing but posix_spawn: the floor every runner is measured against.
struct BareSpawnRequest {
    std::filesystem::path program{};
    /// Arguments after the program name, which is passed as argv[0].
    std::vector<std::string> args{};
    /// Entries "NAME=value" added to (or replacing those of) our environment; none means the
    /// child gets our environment as it is, without a copy.
    std::vector<std::string> env_overrides{};
    std::optional<std::filesystem::path> working_dir{};
    /// Descriptors that become the child's 0, 1 and 2; -1 leaves ours in place.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

/// Sole owner of one child started by bare_spawn. The destructor kills and reaps a child that was
/// not waited for, so none outlives a failed benchmark. Move-only.
class BareChild {
  public:
    explicit BareChild(pid_t pid) noexcept : m_pid(pid) {}
    BareChild(BareChild&& other) noexcept;
    BareChild& operator=(BareChild&&) = delete;
    BareChild(const BareChild&) = delete;
    BareChild& operator=(const BareChild&) = delete;
    ~BareChild();

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }

    /// waitpid until the child ends; gives its exit code, or 128 + the signal that ended it.
    /// Throws std::system_error.
    int wait();

  private:
    pid_t m_pid = -1;  // -1 once reaped or moved from
};

/// posix_spawn of the request, no shell and no PATH search. Throws std::system_error.
BareChild bare_spawn(const BareSpawnRequest& request);

/// A descriptor of /dev/null opened for reading and writing, closed with the owner.
class DevNull {
  public:
    DevNull();
    DevNull(const DevNull&) = delete;
    DevNull& operator=(const DevNull&) = delete;
    ~DevNull();
    [[nodiscard]] int fd() const noexcept { return m_fd; }

  private:
    int m_fd = -1;
};

}  // namespace bench
