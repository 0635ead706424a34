/*
 * Helpers that set up and inspect a test's files: they move a file's modification time, turn a
 * directory tree into comparable text, read undelivered messages from a spool database and build a
 * child's environment. They share no state. System call and SQLite failures that they detect are
 * thrown as exceptions.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "test_constants.hpp"

namespace vesk::testing {
namespace {

// Reads errno, so call it straight after the failed call, before anything can overwrite it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// The offset counts from the current time, not from the file's old mtime: -60 dates it one minute
// ago. A symlink is changed itself, not its target.
void shift_mtime(const std::filesystem::path& path, std::chrono::seconds offset) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec + offset.count(), now.tv_nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("utimensat");
    }
}

std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            fail("lstat");
        }
        // The mode includes the file type bits, so a regular 0644 file gives mode=100644.
        // Nanoseconds are padded to nine digits: 5 ns reads .000000005.
        std::string facts = fmt::format("mode={:o} size={} mtime={}.{:09}", st.st_mode, st.st_size,
                                        st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            facts += " content=" + read_file(it->path());
        } else if (S_ISLNK(st.st_mode)) {
            facts += " target=" + std::filesystem::read_symlink(it->path()).string();
        }
        entries[std::filesystem::relative(it->path(), root).string()] = facts;
    }
    return entries;
}

std::vector<std::string> pending_bodies(const std::filesystem::path& db) {
    std::vector<std::string> bodies;
    // A read-only open cannot create the database, so a missing one counts as no messages.
    if (!std::filesystem::exists(db)) {
        return bodies;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands back a handle even when opening fails, so it is owned before rc is
    // checked.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + db.string());
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1,
                           &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot query spool: ") + sqlite3_errmsg(raw));
    }
    // Declared after the handle, so finalized before it: sqlite3_close refuses while a statement
    // is open.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> query(stmt, sqlite3_finalize);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        bodies.emplace_back(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    return bodies;
}

EnvChanges sandbox_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"USERPROFILE", home.string()},
            {"ZOR_HOME", sandbox_data(home).data.string()},
            {"ZOR_TRAMPOLINE_GUARD", "1"}};
}

}  // namespace vesk::testing
