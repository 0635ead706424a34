// The spool reader on Windows, which has no fork: the suite's own executable is started again in
// its reader mode through the runner (in a job of its own, killed at the time budget), and its
// frames are taken from its standard output.

#include <fmt/format.h>
#include <windows.h>

#include <string>

#include "file_api_windows.hpp"
#include "spool_reader.hpp"
#include "spool_reader_mode.hpp"

namespace suite {

namespace fs = std::filesystem;

namespace {

/// The path of the running executable, the suite itself; empty when the system gives none.
fs::path own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return fs::path(path);
        }
        path.resize(path.size() * 2);  // cut short: the path is longer than the buffer
    }
}

}  // namespace

SpoolRead read_spool_copy(const fs::path& database, std::string_view query) {
    const fs::path program = own_executable();
    if (program.empty()) {
        SpoolRead read;
        read.notes.push_back(fmt::format(
            "the suite could not read the spool: it cannot name its own executable to start its "
            "reader: {}",
            support::windows::error_text(GetLastError())));
        return read;
    }
    return read_spool_copy_through(program, database, query);
}

}  // namespace suite
