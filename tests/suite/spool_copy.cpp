#include "spool_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "sandbox_walk.hpp"
#include "text.hpp"

namespace suite {

using support::file_error_text;

namespace fs = std::filesystem;

using support::FileStatus;
using support::NativeFile;
using support::UniqueFile;

namespace {

/// Why the suite does not copy the file at `path` that it saw as `status`: only a regular file
/// with one link is copied. A FIFO would block the open, a device is no spool, and a second link
/// may be the same file outside the sandbox.
std::string why_not_copied(const FileStatus& status, const fs::path& path) {
    if (!support::is_regular(status.mode)) {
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
UniqueFile open_as_found(NativeFile parent, const Found& found, std::string& refusal) {
    support::OpenedFile opened = support::open_reached(parent, found.name);
    if (opened.error != 0) {
        refusal = fmt::format("{}: {}", found.path.string(), file_error_text(opened.error));
        return UniqueFile();
    }
    if (!opened.is_regular_file_seen(*found.status) || opened.status->links != 1) {
        refusal = fmt::format("{} changed while the suite opened it", found.path.string());
        return UniqueFile();
    }
    return std::move(opened.fd);
}

/// Says in `copy` that writing the copy to `to` failed with `code`.
void refuse_write(SpoolCopy& copy, const fs::path& to, int code) {
    copy.refusal = fmt::format("cannot copy it to {}: {}", to.string(), file_error_text(code));
    copy.file_system_full = support::is_no_space(code);
}

/// Copies what is left of `from` into a new file `to`, taking at most `room` bytes off it;
/// `copy` says why the copy stopped when it did not get to the end.
void copy_into(NativeFile from, const Found& found, const fs::path& to, std::uint64_t& room,
               SpoolCopy& copy) {
    std::string& refusal = copy.refusal;
    int error = 0;
    UniqueFile out = support::create_file(to, support::Existing::refuse, error);
    if (!out) {
        refuse_write(copy, to, error);
        return;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        // One byte past the room at most: enough to tell that the file grew past it.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room + 1));
        const support::ReadResult got = support::read_some(from, buffer.data(), want);
        if (got.error != 0) {
            refusal = fmt::format("{}: {}", found.path.string(), file_error_text(got.error));
            return;
        }
        if (got.bytes == 0) {
            break;
        }
        if (got.bytes > room) {
            refusal = fmt::format(
                "{} grew past the {} MiB the suite copies of a spool while the "
                "suite copied it",
                found.path.string(), k_spool_copy_limit >> 20);
            return;
        }
        room -= got.bytes;
        if (error = support::write_all_to(out.get(), std::string_view(buffer.data(), got.bytes));
            error != 0) {
            refuse_write(copy, to, error);
            return;
        }
    }
    // A close that fails (a deferred write error) loses the copy.
    if (error = support::close_file(std::move(out)); error != 0) {
        refuse_write(copy, to, error);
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
            if (const int error = support::last_file_error(); !support::is_not_found(error)) {
                copy.refusal =
                    fmt::format("{}: {}", companion.path.string(), file_error_text(error));
                return std::nullopt;
            }
            continue;
        }
        if (suffix != "-wal") {
            if (!support::is_regular(companion.status->mode)) {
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
void copy_found(NativeFile parent, const Found& database, const std::optional<Found>& log,
                SpoolCopy& copy) {
    const UniqueFile database_fd = open_as_found(parent, database, copy.refusal);
    const UniqueFile log_fd = log ? open_as_found(parent, *log, copy.refusal) : UniqueFile();
    if (!copy.refusal.empty()) {
        return;
    }
    try {
        copy.dir.emplace(support::TempDir::create("spool-copy-"));
    } catch (const std::system_error& error) {
        copy.refusal = fmt::format("cannot make a directory to copy it into: {}", error.what());
        copy.file_system_full = support::is_no_space(error.code());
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
