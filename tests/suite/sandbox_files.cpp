#include "sandbox_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "directory_stream.hpp"
#include "report.hpp"
#include "sandbox_walk.hpp"
#include "temp_dir.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace suite {

using support::error_text;

namespace fs = std::filesystem;
// File steps. Each one either does its job or ends the case with the file system's error.

void create_dir_all(const fs::path& dir, std::source_location where) {
    // Under the temporary directories' lock: an interrupt's clean-up never races with it.
    const auto held = support::hold_temp_dirs();
    fs::path made;
    for (const fs::path& part : dir) {
        made /= part;
        if (::mkdir(made.c_str(), S_IRWXU) == 0) {
            continue;
        }
        const int error = errno;
        struct stat existing {};
        // Only a directory that is there already is no error: a file in its place fails below
        // with the error of the next level, or here when it is the last.
        const bool last = made == dir;
        if (error == EEXIST &&
            (!last || (::stat(made.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)))) {
            continue;
        }
        throw StepFailure(fmt::format("cannot create directory {}: {}", dir.string(),
                                      std::generic_category().message(error)),
                          where);
    }
}

void write_file(const fs::path& file, std::string_view bytes, std::source_location where) {
    const auto failure = [&](int error) {
        return StepFailure(fmt::format("cannot write {}: {}", file.string(),
                                       std::generic_category().message(error)),
                           where);
    };
    // Under the temporary directories' lock: an interrupt's clean-up never races with it.
    const auto held = support::hold_temp_dirs();
    // Through a descriptor, so that the error reported is the one the system gave.
    support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        throw failure(errno);
    }
    if (const int error = support::write_all(fd.get(), bytes); error != 0) {
        throw failure(error);
    }
    // A close that fails (a deferred write error on a network file system) loses the content.
    if (::close(fd.release()) != 0) {
        throw failure(errno);
    }
}

namespace {

using support::file_kind;
using support::SandboxEntry;
using support::walk_from_home;

/// The failure of a read of `file`: "cannot read <file>: <why>", at the case's step.
struct ReadFailure {
    const fs::path& file;
    std::source_location where;

    StepFailure operator()(std::string_view why) const {
        return StepFailure(fmt::format("cannot read {}: {}", file.string(), why), where);
    }
};

/// Opens `file`, reached from `home` by the sandbox walk, when it is a regular file and still
/// the one the walk saw; anything else ends the case.
support::OpenedFile open_regular_file(const fs::path& home, const fs::path& file,
                                      const ReadFailure& failure) {
    const SandboxEntry entry = walk_from_home(home, file);
    if (!entry.refusal.empty()) {
        throw failure(entry.refusal);
    }
    if (!entry.status) {
        throw failure(error_text(ENOENT));
    }
    if (!S_ISREG(entry.status->mode)) {
        throw failure(fmt::format("not a regular file ({})", file_kind(entry.status->mode)));
    }
    // Looked at before it is opened, so that a FIFO or a device is never opened; should one be
    // swapped in meanwhile, the open neither blocks nor makes it our terminal.
    support::OpenedFile opened = support::open_reached(entry.parent.get(), entry.name);
    if (opened.error != 0) {
        throw failure(error_text(opened.error));
    }
    if (!opened.is_regular_file_seen(*entry.status)) {
        throw failure("it changed while the suite opened it");
    }
    return opened;
}

/// Reads `fd` to its end, `size` bytes when it was looked at; a file that grows past
/// k_context_read_limit meanwhile (`bound` names the limit) ends the case.
std::string read_to_end(int fd, std::uint64_t size, std::string_view bound,
                        const ReadFailure& failure) {
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t read = 0;
    for (;;) {
        if (read == bytes.size()) {
            if (read > k_context_read_limit) {
                throw failure(fmt::format("it grew past {} while the suite read it", bound));
            }
            // The file grew since it was looked at; read on up to one byte past the bound.
            bytes.resize(std::min<std::size_t>(2 * read, k_context_read_limit + 1));
        }
        const ssize_t got = ::read(fd, bytes.data() + read, bytes.size() - read);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw failure(error_text(errno));
        }
        if (got == 0) {
            break;
        }
        read += static_cast<std::size_t>(got);
    }
    bytes.resize(read);
    return bytes;
}

}  // namespace

std::string read_utf8_file(const fs::path& home, const fs::path& file, std::source_location where) {
    const ReadFailure failure{file, where};
    const support::OpenedFile opened = open_regular_file(home, file, failure);
    const std::string bound = fmt::format("the {} bytes ({} MiB) the suite reads of a file",
                                          k_context_read_limit, k_context_read_limit >> 20);
    if (opened.status->size > k_context_read_limit) {
        throw failure(fmt::format("it holds {} bytes, more than {}", opened.status->size, bound));
    }
    std::string bytes = read_to_end(opened.fd.get(), opened.status->size, bound, failure);
    if (!support::is_valid_utf8(bytes)) {
        throw failure("stream did not contain valid UTF-8");
    }
    return bytes;
}

void set_modified_time(const fs::path& file, std::chrono::system_clock::time_point when,
                       std::source_location where) {
    const support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        throw StepFailure(fmt::format("cannot open {} for writing: {}", file.string(),
                                      std::generic_category().message(errno)),
                          where);
    }
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT},
                                        timespec{static_cast<std::time_t>(nanos / 1'000'000'000),
                                                 static_cast<long>(nanos % 1'000'000'000)}};
    // Ignored on purpose: a file system that cannot set times still holds a valid drop.
    static_cast<void>(::futimens(fd.get(), times.data()));
}

bool path_exists(const fs::path& p) {
    std::error_code error;
    const auto status = fs::status(p, error);
    return !error && fs::exists(status);
}

Listing list_dir(const fs::path& home, const fs::path& dir) {
    Listing listing;
    const SandboxEntry entry = walk_from_home(home, dir);
    if (!entry.refusal.empty() && !entry.missing) {
        listing.refusal = entry.refusal;  // not the suite's to list: the failure says why
        return listing;
    }
    if (!entry.status) {
        return listing;  // nothing there: an empty listing says it all
    }
    if (!S_ISDIR(entry.status->mode)) {
        listing.refusal = fmt::format("{} is not a directory ({})", dir.string(),
                                      support::file_kind(entry.status->mode));
        return listing;
    }
    support::DirectoryStream stream(support::UniqueFd(::openat(
        entry.parent.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    std::size_t bytes = 0;
    while (const support::DirectoryEntry* found = stream.next()) {
        const std::string_view name = found->name;
        if (name == "." || name == "..") {
            continue;
        }
        if (bytes >= k_shown_text_limit) {
            listing.stopped = true;
            break;
        }
        listing.entries.push_back((dir / name).string());
        bytes += listing.entries.back().size();
    }
    return listing;
}

std::string shown_listing(const Listing& listing) {
    const ShownEntries fit = fit_entries(listing.entries);
    std::string list = quote_escaped_list(fit.entries);
    if (fit.cut) {
        list += left_out_note(fit.left_out);
    }
    return list;
}

std::vector<std::string> listing_notes(const fs::path& dir, const Listing& listing) {
    const std::string shown_dir = support::terminal_safe(dir.string());
    std::vector<std::string> notes;
    if (!listing.refusal.empty()) {
        notes.push_back(fmt::format("the suite did not list {}: {}", shown_dir, listing.refusal));
    }
    if (listing.stopped) {
        notes.push_back(fmt::format(
            "the suite stopped listing {} once the paths it read filled the {} KiB a message "
            "shows: further entries not read",
            shown_dir, k_shown_text_limit >> 10));
    }
    return notes;
}

std::string noted_listing(const Listing& listing) {
    std::string list = shown_listing(listing);
    if (listing.stopped) {
        list += " \u2026 [further entries not read]";
    }
    if (!listing.refusal.empty()) {
        list += fmt::format(" (the suite did not list it: {})", listing.refusal);
    }
    return list;
}

namespace {

/// How much of a context file its note quotes, and in how many lines at most.
constexpr std::size_t k_noted_start_bytes = 4096;
constexpr std::size_t k_noted_lines = 5;

/// The first lines of the regular file `entry` reached, read without blocking or following.
std::string first_lines(const SandboxEntry& entry) {
    const support::OpenedFile opened = support::open_reached(entry.parent.get(), entry.name);
    if (opened.error != 0) {
        return fmt::format("(cannot be opened: {})", error_text(opened.error));
    }
    if (!opened.is_regular_file_seen(*entry.status)) {
        return "(it changed while the suite opened it)";
    }
    const support::UniqueFd& fd = opened.fd;
    std::string bytes(k_noted_start_bytes, '\0');
    ssize_t got = -1;
    while ((got = ::read(fd.get(), bytes.data(), bytes.size())) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        return fmt::format("(cannot be read: {})", error_text(errno));
    }
    bytes.resize(static_cast<std::size_t>(got));
    std::size_t end = 0;
    for (std::size_t line = 0; line < k_noted_lines && end < bytes.size(); ++line) {
        const std::size_t newline = bytes.find('\n', end);
        end = newline == std::string::npos ? bytes.size() : newline + 1;
    }
    return support::terminal_safe(support::lossy_utf8(bytes.substr(0, end)));
}

}  // namespace

std::vector<std::string> context_file_notes(const fs::path& home, const fs::path& file) {
    std::vector<std::string> notes;
    const SandboxEntry entry = walk_from_home(home, file);
    const std::string path = support::terminal_safe(file.string());
    if (!entry.refusal.empty() && !entry.missing) {
        notes.push_back(fmt::format("the context file {}: not read ({})", path, entry.refusal));
    } else if (!entry.status) {
        notes.push_back(fmt::format("the context file {} does not exist", path));
    } else if (!S_ISREG(entry.status->mode)) {
        notes.push_back(
            fmt::format("the context file {} is {}", path, support::file_kind(entry.status->mode)));
    } else {
        const std::string start = first_lines(entry);
        notes.push_back(fmt::format("the context file {} holds {} bytes; its first lines:{}{}",
                                    path, entry.status->size, start.empty() ? " " : "\n",
                                    start.empty() ? "(none)" : start));
    }
    const fs::path dir = file.parent_path();
    notes.push_back(fmt::format("{} holds: {}", support::terminal_safe(dir.string()),
                                noted_listing(list_dir(home, dir))));
    return notes;
}

}  // namespace suite
