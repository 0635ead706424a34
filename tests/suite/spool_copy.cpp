#include "spool_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "sandbox_walk.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace suite {

using support::error_text;

namespace fs = std::filesystem;

using support::FileStatus;
using support::UniqueFd;

namespace {

/// Why the suite does not copy the file at `path` that it saw as `status`: only a regular file
/// with one link is copied. A FIFO would block the open, a device is no spool, and a second link
/// may be the same file outside the sandbox.
std::string why_not_copied(const FileStatus& status, const fs::path& path) {
    if (!S_ISREG(status.mode)) {
        return fmt::format("{} is {}", path.string(), support::file_kind(status.mode));
    }
    if (status.links != 1) {
        return fmt::format("{} has {} links, and another one may lead outside the sandbox",
                           path.string(), status.links);
    }
    return {};
}

/// One file of the spool that the walk found: its name beside spool.db and what was seen there.
struct Found {
    std::string name;
    fs::path path;
    std::optional<FileStatus> status;
};

/// Opens what `found` saw in `parent`, read-only, as support::open_reached() does; what was
/// opened must then be the same regular file with one link.
UniqueFd open_as_found(int parent, const Found& found, std::string& refusal) {
    support::OpenedFile opened = support::open_reached(parent, found.name);
    if (opened.error != 0) {
        refusal = fmt::format("{}: {}", found.path.string(), error_text(opened.error));
        return UniqueFd();
    }
    if (!opened.is_regular_file_seen(*found.status) || opened.status->links != 1) {
        refusal = fmt::format("{} changed while the suite opened it", found.path.string());
        return UniqueFd();
    }
    return std::move(opened.fd);
}

/// Whether `code` says that a file system has no room left, in blocks, inodes or quota.
bool is_full(int code) {
    return code == ENOSPC || code == EDQUOT;
}

/// Says in `copy` that writing the copy to `to` failed with `code`.
void refuse_write(SpoolCopy& copy, const fs::path& to, int code) {
    copy.refusal = fmt::format("cannot copy it to {}: {}", to.string(), error_text(code));
    copy.file_system_full = is_full(code);
}

/// Copies what is left of `from` into a new file `to`, taking at most `room` bytes off it;
/// `copy` says why the copy stopped when it did not get to the end.
void copy_into(int from, const Found& found, const fs::path& to, std::uint64_t& room,
               SpoolCopy& copy) {
    std::string& refusal = copy.refusal;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        refuse_write(copy, to, errno);
        return;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        // One byte past the room at most: enough to tell that the file grew past it.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room + 1));
        const ssize_t got = ::read(from, buffer.data(), want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            refusal = fmt::format("{}: {}", found.path.string(), error_text(errno));
            return;
        }
        if (got == 0) {
            break;
        }
        if (static_cast<std::uint64_t>(got) > room) {
            refusal = fmt::format(
                "{} grew past the {} MiB the suite copies of a spool while the "
                "suite copied it",
                found.path.string(), k_spool_copy_limit >> 20);
            return;
        }
        room -= static_cast<std::uint64_t>(got);
        if (const int error = support::write_all(
                out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            error != 0) {
            refuse_write(copy, to, error);
            return;
        }
    }
    // A close that fails (a deferred write error) loses the copy.
    if (::close(out.release()) != 0) {
        refuse_write(copy, to, errno);
    }
}

/// Looks at the companions beside the spool and gives its log, when there is one to copy with
/// it. Only the log is copied: its frames are part of what the spool holds. The journal and the
/// index of the log are never opened; anything but a regular file there (a FIFO on which SQLite's
/// own open would block) makes the spool one no reader of SQLite could open, the product's
/// included, and the suite does not read it either: `copy` then says why.
std::optional<Found> companion_log(const support::SandboxEntry& entry, const fs::path& spool,
                                   const Found& database, SpoolCopy& copy) {
    std::optional<Found> log;
    for (const std::string_view suffix : {"-journal", "-wal", "-shm"}) {
        Found companion{
            entry.name + std::string(suffix), spool.string() + std::string(suffix),
            support::status_at(entry.parent.get(), (entry.name + std::string(suffix)).c_str())};
        if (!companion.status) {
            if (errno != ENOENT) {
                copy.refusal = fmt::format("{}: {}", companion.path.string(), error_text(errno));
                return std::nullopt;
            }
            continue;
        }
        if (suffix != "-wal") {
            if (!S_ISREG(companion.status->mode)) {
                copy.refusal = fmt::format("{} is {}", companion.path.string(),
                                           support::file_kind(companion.status->mode));
                return std::nullopt;
            }
            if (suffix == "-journal" && companion.status->size > 0) {
                copy.notes.push_back(fmt::format(
                    "a journal of {} bytes was left beside the spool ({}); the suite read the "
                    "spool without playing it back",
                    companion.status->size, companion.path.string()));
            }
            continue;
        }
        if (copy.refusal = why_not_copied(*companion.status, companion.path);
            !copy.refusal.empty()) {
            return std::nullopt;
        }
        if (!support::same_mount(*companion.status, *database.status)) {
            copy.refusal = fmt::format(
                "{} is on another mount than the spool; the suite reads "
                "nothing across a mount",
                companion.path.string());
            return std::nullopt;
        }
        log = std::move(companion);
    }
    return log;
}

/// Copies the spool and its log, as they were found in `parent`, into a directory of the
/// suite's own, which `copy` then holds; `copy` says why when it cannot.
void copy_found(int parent, const Found& database, const std::optional<Found>& log,
                SpoolCopy& copy) {
    const UniqueFd database_fd = open_as_found(parent, database, copy.refusal);
    const UniqueFd log_fd = log ? open_as_found(parent, *log, copy.refusal) : UniqueFd();
    if (!copy.refusal.empty()) {
        return;
    }
    try {
        copy.dir.emplace(support::TempDir::create("spool-copy-"));
    } catch (const std::system_error& error) {
        copy.refusal = fmt::format("cannot make a directory to copy it into: {}", error.what());
        copy.file_system_full =
            error.code().category() == std::generic_category() && is_full(error.code().value());
        return;
    }
    copy.database = copy.dir->path() / "spool.db";
    // Under the temporary directories' lock: an interrupt's clean-up never races with the copy.
    const auto held = support::hold_temp_dirs();
    std::uint64_t room = k_spool_copy_limit;
    copy_into(database_fd.get(), database, copy.database, room, copy);
    if (log && copy.refusal.empty()) {
        copy_into(log_fd.get(), *log, copy.database.string() + "-wal", room, copy);
    }
}

}  // namespace

SpoolCopy copy_spool(const fs::path& home, const fs::path& spool) {
    SpoolCopy copy;
    const support::SandboxEntry entry = support::walk_from_home(home, spool);
    if (entry.missing || (entry.refusal.empty() && !entry.status)) {
        return copy;  // No spool: nothing to copy, nothing to say.
    }
    if (!entry.refusal.empty()) {
        copy.refusal = entry.refusal;
        return copy;
    }
    const Found database{entry.name, spool, entry.status};
    if (copy.refusal = why_not_copied(*database.status, database.path); !copy.refusal.empty()) {
        return copy;
    }
    const std::optional<Found> log = companion_log(entry, spool, database, copy);
    if (!copy.refusal.empty()) {
        return copy;
    }
    const std::uint64_t size = database.status->size + (log ? log->status->size : 0);
    if (size > k_spool_copy_limit) {
        copy.refusal = fmt::format(
            "{} {} {} bytes, more than the {} MiB the suite copies of a spool", spool.string(),
            log ? "and its log hold" : "holds", size, k_spool_copy_limit >> 20);
        return copy;
    }
    copy_found(entry.parent.get(), database, log, copy);
    return copy;
}

}  // namespace suite
