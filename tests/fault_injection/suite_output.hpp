#pragma once

// Reading what one run of the suite against the fake left: its output, the fake's trace and the
// run's temporary directory. Shared by the fault table and the entry tests.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace suite_output {

/// The values the fake reported for its run, "key=value" per line; a later line wins.
using Trace = std::map<std::string, std::string>;

inline Trace read_trace(const std::filesystem::path& file) {
    Trace trace;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) {
            trace[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return trace;
}

/// How often `part` occurs in `text`, overlapping occurrences included.
inline std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

/// The names of the entries directly inside `dir`.
inline std::vector<std::string> entries_in(const std::filesystem::path& dir) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        entries.push_back(entry.path().filename().string());
    }
    return entries;
}

}  // namespace suite_output
