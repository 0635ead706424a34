#pragma once

// Reading what one run of the suite against the fake left: its output, the fake's trace and the
// run's temporary directory. Shared by the fault table and the entry tests.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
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

/// `text` as GoogleTest writes it into an XML attribute's value: the five special characters as
/// entities (control characters, which the containment line never holds, are not handled).
inline std::string xml_attribute(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

/// The names of the entries directly inside `dir`.
inline std::vector<std::string> entries_in(const std::filesystem::path& dir) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        entries.push_back(entry.path().filename().string());
    }
    return entries;
}

/// The processes on the host, zombies aside, whose environment holds the entry `entry`
/// ("NAME=value"), as /proc shows it. A process that ends during the look is no longer there.
inline std::vector<pid_t> processes_marked(const std::string& entry) {
    std::vector<pid_t> marked;
    std::error_code error;
    for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = dir.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(dir.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(") ");
        if (close == std::string::npos || line.compare(close + 2, 1, "Z") == 0) {
            continue;  // gone meanwhile, or a zombie: it runs nothing any more
        }
        std::ifstream environment(dir.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == entry) {
                marked.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return marked;
}

}  // namespace suite_output
