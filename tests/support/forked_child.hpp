#pragma once

#include <sys/types.h>

#include <functional>

#include "child_process.hpp"

namespace support {

/// Sole owner of a child forked from this process to run one function of it, without exec. The
/// child leads a process group of its own, registered in live_resources before anyone can look,
/// so that an interrupt's clean-up kills it; it is killed should the thread that started it end
/// first; it starts with an empty signal mask and every clean-up signal at its default action
/// (the parent's handlers would pass signals on to a thread the child does not have). The
/// destructor kills and reaps it if nobody did. Move-only.
///
/// Fork without exec is only safe where no other thread can hold a lock the function needs: the
/// caller vouches for that. The registry's lock is held across the fork, so neither the caller
/// nor the function may hold or take it (no TempDir is made or removed in the child).
class ForkedChild {
  public:
    /// Forks a child that runs `work` and _exits with its result: it never returns into the
    /// caller's frames, and runs no atexit handler or static destructor of the parent's. An
    /// exception out of `work` ends it with exit code 70; a child whose parent ended before the
    /// child could ask to die with it never runs `work` and ends with exit code 71. Throws
    /// std::system_error when the child cannot be made.
    static ForkedChild start(const std::function<int()>& work);

    ForkedChild(ForkedChild&& other) noexcept;
    ForkedChild& operator=(ForkedChild&&) = delete;
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild();

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }

    /// Sends SIGKILL to the child and to its group; an ended child is no error.
    void kill() const noexcept;

    /// Waits for the child to end and reaps it; call once. Throws std::system_error.
    ExitStatus reap();

  private:
    explicit ForkedChild(pid_t pid) noexcept : m_pid(pid) {}

    pid_t m_pid = -1;  // -1 once reaped or moved from
};

}  // namespace support
