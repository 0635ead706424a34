#include "sandbox_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "directory_stream.hpp"
#include "file_io.hpp"
#include "report.hpp"
#include "sandbox_walk.hpp"
#include "temp_dir.hpp"
#include "text.hpp"

namespace suite {

using support::file_error_text;

namespace fs = std::filesystem;
// File steps. Each one either does its job or ends the case with the file system's error.

void create_dir_all(const fs::path& dir, std::source_location where) {
    // Under the temporary directories' lock: an interrupt's clean-up never races with it.
    const auto held = support::hold_temp_dirs();
    fs::path made;
    for (const fs::path& part : dir) {
        made /= part;
        const int error = support::make_directory(made);
        if (error == 0) {
            continue;
        }
        // Only a directory that is there already is no error: a file in its place fails below
        // with the error of the next level, or here when it is the last.
        const bool last = made == dir;
        std::error_code ignored;  // a directory that cannot be looked at is no directory here
        if (support::is_already_there(error) && (!last || fs::is_directory(made, ignored))) {
            continue;
        }
        throw StepFailure(
            fmt::format("cannot create directory {}: {}", dir.string(), file_error_text(error)),
            where);
    }
}

void write_file(const fs::path& file, std::string_view bytes, std::source_location where) {
    const auto failure = [&](int error) {
        return StepFailure(
            fmt::format("cannot write {}: {}", file.string(), file_error_text(error)), where);
    };
    // Under the temporary directories' lock: an interrupt's clean-up never races with it.
    const auto held = support::hold_temp_dirs();
    // Through a descriptor, so that the error reported is the one the system gave.
    int error = 0;
    support::UniqueFile fd = support::create_file(file, support::Existing::truncate, error);
    if (!fd) {
        throw failure(error);
    }
    if (error = support::write_all_to(fd.get(), bytes); error != 0) {
        throw failure(error);
    }
    // A close that fails (a deferred write error on a network file system) loses the content.
    if (error = support::close_file(std::move(fd)); error != 0) {
        throw failure(error);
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
        throw failure(file_error_text(support::not_found_error()));
    }
    if (!support::is_regular(entry.status->mode)) {
        throw failure(fmt::format("not a regular file ({})", file_kind(entry.status->mode)));
    }
    // Looked at before it is opened, so that a FIFO or a device is never opened; should one be
    // swapped in meanwhile, the open neither blocks nor makes it our terminal.
    support::OpenedFile opened = support::open_reached(entry.parent.get(), entry.name);
    if (opened.error != 0) {
        throw failure(file_error_text(opened.error));
    }
    if (!opened.is_regular_file_seen(*entry.status)) {
        throw failure("it changed while the suite opened it");
    }
    return opened;
}

/// Reads `fd` to its end, `size` bytes when it was looked at; a file that grows past
/// k_context_read_limit meanwhile (`bound` names the limit) ends the case.
std::string read_to_end(support::NativeFile fd, std::uint64_t size, std::string_view bound,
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
        const support::ReadResult got =
            support::read_some(fd, bytes.data() + read, bytes.size() - read);
        if (got.error != 0) {
            throw failure(file_error_text(got.error));
        }
        if (got.bytes == 0) {
            break;
        }
        read += got.bytes;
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
    int error = 0;
    const support::UniqueFile fd = support::open_for_writing(file, error);
    if (!fd) {
        throw StepFailure(
            fmt::format("cannot open {} for writing: {}", file.string(), file_error_text(error)),
            where);
    }
    // Ignored on purpose: a file system that cannot set times still holds a valid drop.
    static_cast<void>(support::set_last_write(fd.get(), when));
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
    if (!support::is_directory(entry.status->mode)) {
        listing.refusal = fmt::format("{} is not a directory ({})", dir.string(),
                                      support::file_kind(entry.status->mode));
        return listing;
    }
    int error = 0;  // a directory that cannot be opened lists as empty, as its stream says
    support::DirectoryStream stream(
        support::open_directory_in(entry.parent.get(), entry.name, error));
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
        return fmt::format("(cannot be opened: {})", file_error_text(opened.error));
    }
    if (!opened.is_regular_file_seen(*entry.status)) {
        return "(it changed while the suite opened it)";
    }
    std::string bytes(k_noted_start_bytes, '\0');
    const support::ReadResult got = support::read_some(opened.fd.get(), bytes.data(), bytes.size());
    if (got.error != 0) {
        return fmt::format("(cannot be read: {})", file_error_text(got.error));
    }
    bytes.resize(got.bytes);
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
    } else if (!support::is_regular(entry.status->mode)) {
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
