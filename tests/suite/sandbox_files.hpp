#pragma once

// The file steps of a case inside its sandbox: making directories, writing files whole, setting
// a file's last write, and reading back what the product left (a context file, a listing).
// A step that cannot be done ends the case with the file system's error. What the suite reads
// after a run it reaches from <home> one component at a time (support::walk_from_home),
// following a symbolic link only while it stays inside the sandbox, and never onto another
// mount: a product cannot make the suite read, change or remove anything outside its sandbox by
// leaving links or mounts in it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

/// Creates `dir` with its missing parents, each of them the owner's alone (0700, narrowed by the
/// umask): the product runs as the same user, and nobody else has any business in a sandbox.
void create_dir_all(const std::filesystem::path& dir,
                    std::source_location where = std::source_location::current());

/// Writes `bytes` as the whole content of `file`, creating or replacing it.
void write_file(const std::filesystem::path& file, std::string_view bytes,
                std::source_location where = std::source_location::current());

/// The most of a context file the suite reads. A live context holds a few sections of one
/// agent's drops, and the product refuses drops over 1 MiB; 64 MiB is far past any real context
/// and still small enough to hold and search in memory.
inline constexpr std::uint64_t k_context_read_limit = std::uint64_t{64} << 20;

/// Reads the whole of `file`, a regular file inside the sandbox `home`, as UTF-8 text. Anything
/// else at that path (a FIFO, a device, a socket, a directory), a path that leads out of the
/// sandbox or across a mount, a file larger than k_context_read_limit, an error and bytes that
/// are not valid UTF-8 end the case, each with a message that names the path.
std::string read_utf8_file(const std::filesystem::path& home, const std::filesystem::path& file,
                           std::source_location where = std::source_location::current());

/// Moves the last write of `file` to `when`, leaving its access time, through a handle opened for
/// writing without creating or truncating. A handle that cannot be opened ends the case; a time
/// that cannot be set does not: the file then keeps the time of its write.
void set_modified_time(const std::filesystem::path& file,
                       std::chrono::system_clock::time_point when,
                       std::source_location where = std::source_location::current());

/// Whether something (a file or a directory) is at `p`: its metadata can be read.
bool path_exists(const std::filesystem::path& p);

/// The entries of a directory that a failure message lists.
struct Listing {
    /// Full paths, in the order the directory yields them.
    std::vector<std::string> entries;
    /// Whether the listing stopped before the directory's end.
    bool stopped = false;
    /// Why the suite did not list the directory (a link out of the sandbox, another mount, not a
    /// directory); empty when it listed it or nothing is there.
    std::string refusal;
};

/// Full paths of the entries directly inside `dir`, a directory inside the sandbox `home`,
/// reached as support::walk_from_home() does. Stops once the paths read fill
/// k_shown_text_limit, since a message shows no more: a directory with a million entries is not
/// read whole. Empty when `dir` cannot be read or is not reached that way; entries that cannot be
/// read are skipped.
Listing list_dir(const std::filesystem::path& home, const std::filesystem::path& dir);

/// A listing as a failure message shows it: quoted and escaped as quote_escaped_list() does,
/// cut as fit_entries() says, with a note of the bytes left out when it was cut. Why the suite did
/// not list the directory, or stopped, is for listing_notes() to say after the message.
std::string shown_listing(const Listing& listing);

/// What the notes after a failure say of a listing of `dir` that its message shows: why the
/// suite did not list the directory, or that it stopped before the directory's end. None for a
/// listing that is whole.
std::vector<std::string> listing_notes(const std::filesystem::path& dir, const Listing& listing);

/// A listing as a note shows it: shown_listing(), then, in the same line, that further entries
/// were not read and why the suite did not list the directory.
std::string noted_listing(const Listing& listing);

/// What a failed context-file check says of the file beside its message: its path and whether
/// it is there, its size and its first lines (at most 5, from its first 4 KiB, terminal-safe),
/// and the listing of the directory that should hold it.
std::vector<std::string> context_file_notes(const std::filesystem::path& home,
                                            const std::filesystem::path& file);

}  // namespace suite
