#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "child_process.hpp"
#include "host_view.hpp"
#include "pid_namespace.hpp"

namespace support {

/// One message on a child's report pipe: the process id, as /proc names it, of the product
/// (just before its exec), or the errno of the step that failed in the child or in the init of
/// its namespace.
struct ChildReport {
    enum Kind : std::int32_t { product_pid = 1, error = 2 };
    Kind kind;
    std::int32_t value;
};

/// Everything the product's process needs between its creation and its execve, prepared in the
/// parent, which may be multi-threaded: after the clone only async-signal-safe calls are made,
/// and nothing is allocated. Refers to the request, which must outlive it.
class ExecPlan {
  public:
    /// Throws std::system_error (EINVAL, naming the program) for an argument or an environment
    /// entry that holds a NUL byte, which no exec could pass on.
    explicit ExecPlan(const SpawnRequest& request);

    /// Turns the calling process into the product, one step after the other: its process id on
    /// `report_fd` first; its pids cgroup, where the request names one; a session of its own (no
    /// controlling terminal); the default action for every signal the suite catches and an empty
    /// mask; first in line for the out-of-memory killer; within `isolation` (the namespaces the
    /// process is in): a keyring of its own, the read-only view of the host, the loopback up; no
    /// capability left (bounding set included) and no new privileges; the request's three streams
    /// as 0, 1 and 2 and no other descriptor; its working directory, its write confinement, its
    /// file-size cap, its process bound; then execve. When a step fails, sends its errno and exits
    /// 127.
    [[noreturn]] void exec(int report_fd, const Isolation& isolation) const noexcept;

    const SpawnRequest& request() const noexcept { return m_request; }

  private:
    const SpawnRequest& m_request;
    std::optional<HostView> m_host_view;  // none: the request names no writable directory
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
    std::vector<int> m_default_signals;
};

/// Sends one report on `fd`; a single write, atomic on a pipe. Async-signal-safe.
void send_report(int fd, ChildReport::Kind kind, std::int32_t value) noexcept;

}  // namespace support
