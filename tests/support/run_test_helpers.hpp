#pragma once

// The support tests' helpers that build on every platform; test_helpers.hpp adds the POSIX ones.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace support::testing {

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

/// Time taken by `run`, for safety-net bounds only.
template <typename Run>
std::chrono::milliseconds time_of(Run&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace support::testing
