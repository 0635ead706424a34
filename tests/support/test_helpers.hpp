#pragma once

// Small helpers shared by the support tests.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.hpp"

namespace support::testing {

/// Waits, at most `bound` (a safety net), for the process `pid` to end; a zombie counts as
/// ended. Uses a pidfd, which polls readable once the process has ended, so no sleeping.
inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds bound) {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    if (!pidfd) {
        return errno == ESRCH;  // gone and reaped already
    }
    pollfd watch{pidfd.get(), POLLIN, 0};
    return ::poll(&watch, 1, static_cast<int>(bound.count())) == 1;
}

/// The items of a text whose items each end with a NUL byte.
inline std::vector<std::string> split_nul_terminated(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        items.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return items;
}

/// The pid in the "grandchild <pid>" line of leave_grandchild's output, or -1.
inline pid_t grandchild_pid(const std::string& output) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        int pid = -1;
        if (words >> word >> pid && word == "grandchild") {
            return pid;
        }
    }
    return -1;
}

/// Time taken by `run`, for safety-net bounds only.
template <typename Run>
std::chrono::milliseconds time_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace support::testing
