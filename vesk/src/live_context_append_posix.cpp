// The all-or-nothing append of the live context file. Appending in place (rather than writing a
// new file and renaming it over the old one) keeps every reader that holds the file open
// following it, and costs what the new text costs, however long the file has grown; the intent
// record and the cut back make up for the write that a full disk, a kill or a power cut can
// stop part way.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "append_intent.hpp"
#include "content_hash.hpp"
#include "directory_sync.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "live_context_append.hpp"
#include "space_reservation.hpp"

namespace vesk {
namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

off_t file_length(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw_errno("fstat", path);
    }
    return st.st_size;
}

void sync_data(int fd, const std::filesystem::path& path) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            throw_errno("sync", path);
        }
    }
}

void lock_exclusive(int fd, const std::filesystem::path& path) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw_errno("flock", path);
        }
    }
}

/// Shortens the file to `length` and syncs it, so that the cut survives a power cut before
/// anything that relies on it (clearing the intent record) does.
void cut_back(int fd, off_t length, const std::filesystem::path& path) {
    while (::ftruncate(fd, length) != 0) {
        if (errno != EINTR) {
            throw_errno("cut back", path);
        }
    }
    sync_data(fd, path);
}

/// A regular file opened for reading and writing, never through a symbolic link.
struct OpenedFile {
    Fd fd;
    bool created = false;  ///< this call made the file (its directory entry is not synced yet)
};

/// What open_regular does when the file is missing.
enum class WhenMissing { create, skip };

/// Opens `path` (a live context file, or its intent record: `what` says which), creating it or
/// returning nullopt when it is missing; `flags` are added to the open flags.
std::optional<OpenedFile> open_regular(const std::filesystem::path& path, std::string_view what,
                                       int flags, WhenMissing missing) {
    const int common = O_RDWR | O_NOFOLLOW | O_CLOEXEC | flags;
    while (true) {
        Fd fd(::open(path.c_str(), common));
        bool created = false;
        if (!fd.valid() && errno == ENOENT) {
            if (missing == WhenMissing::skip) {
                return std::nullopt;
            }
            // O_EXCL tells whether this call made the file; a file that another download
            // created in between is opened as it is on the next round.
            fd = Fd(::open(path.c_str(), common | O_CREAT | O_EXCL, 0644));
            created = fd.valid();
            if (!fd.valid() && errno == EEXIST) {
                continue;
            }
        }
        if (!fd.valid()) {
            if (errno == ELOOP) {
                throw InputError(fmt::format("{} {} is a symbolic link; not writing through it",
                                             what, printable(path.native())));
            }
            throw_errno("open", path);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            throw_errno("fstat", path);
        }
        if (!S_ISREG(st.st_mode)) {
            throw InputError(
                fmt::format("{} {} is not a regular file", what, printable(path.native())));
        }
        return OpenedFile{std::move(fd), created};
    }
}

/// The intent record file of one live context file, used only under the context file's lock.
class IntentRecordFile {
  public:
    IntentRecordFile(Fd fd, std::filesystem::path path)
        : m_fd(std::move(fd)), m_path(std::move(path)) {}

    /// The append under way, if the record names one.
    [[nodiscard]] std::optional<AppendIntent> read() const {
        std::string record(k_intent_record_bytes + 1, '\0');
        std::size_t filled = 0;
        while (filled < record.size()) {
            const ssize_t got = ::pread(m_fd.get(), record.data() + filled, record.size() - filled,
                                        static_cast<off_t>(filled));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                throw_errno("read", m_path);
            }
            if (got == 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        record.resize(filled);
        return parse_intent_record(record);
    }

    /// Records `intent` and syncs it: from here on, a crash leaves the record behind.
    void set(const AppendIntent& intent) {
        overwrite(intent_record(intent));
        sync_data(m_fd.get(), m_path);
    }

    /// Records that no append is under way. Not synced: a record that a power cut brings back
    /// names an append that was synced whole (or cut back) before the clear, and the next
    /// download finds it so (see cut_back_torn_tail).
    void clear() { overwrite(no_intent_record()); }

  private:
    /// Every record has the same length and is written over the last one from the start, so
    /// that the file never grows past its first record and a clear never needs disk space.
    void overwrite(const std::string& record) {
        std::size_t written = 0;
        while (written < record.size()) {
            const ssize_t n = ::pwrite(m_fd.get(), record.data() + written, record.size() - written,
                                       static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw_errno("write", m_path);
            }
            written += static_cast<std::size_t>(n);
        }
    }

    Fd m_fd;
    std::filesystem::path m_path;
};

/// content_hash of `length` bytes of `fd` from `offset`.
std::uint64_t hash_of_region(int fd, off_t offset, std::uint64_t length,
                             const std::filesystem::path& path) {
    ContentHash hash;
    std::string chunk(64 * 1024, '\0');
    while (length > 0) {
        const std::size_t want = length < chunk.size() ? length : chunk.size();
        const ssize_t got = ::pread(fd, chunk.data(), want, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw_errno("read", path);
        }
        if (got == 0) {
            break;  // shorter than recorded: the hash cannot match
        }
        hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        offset += got;
        length -= static_cast<std::uint64_t>(got);
    }
    return hash.value();
}

/// What an append that the record names left behind, found under the lock: a whole append
/// (every recorded byte there, with the recorded hash) is kept; otherwise the file is cut back
/// to the recorded length. A file shorter than that has been shortened by someone else since,
/// and is left alone. Then the record is cleared.
void cut_back_torn_tail(int fd, const std::filesystem::path& path, IntentRecordFile& record) {
    const auto intent = record.read();
    if (!intent) {
        return;
    }
    const auto length = static_cast<std::uint64_t>(file_length(fd, path));
    // A cut to the length the file has already still frees the space that the append reserved
    // past its end.
    if (length >= intent->before) {
        const bool whole = length - intent->before >= intent->size &&
                           hash_of_region(fd, static_cast<off_t>(intent->before), intent->size,
                                          path) == intent->hash;
        if (!whole) {
            cut_back(fd, static_cast<off_t>(intent->before), path);
        }
    }
    record.clear();
}

void write_all(const WriteCall& write, int fd, std::string_view text,
               const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno("write", path);
        }
        if (n == 0) {
            throw std::runtime_error(
                fmt::format("write {}: no byte written", printable(path.native())));
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

ssize_t posix_write(int fd, const char* data, std::size_t size) {
    return ::write(fd, data, size);
}

std::filesystem::path intent_record_path(const std::filesystem::path& path) {
    std::filesystem::path record = path;
    record += ".intent";
    return record;
}

void append_whole(const std::filesystem::path& path, std::string_view text,
                  const WriteCall& write) {
    std::vector<std::filesystem::path> to_sync = create_missing_directories(parent_of(path));
    OpenedFile context = *open_regular(path, "live context", O_APPEND, WhenMissing::create);
    const int fd = context.fd.get();
    // The lock orders whole appends between processes (O_APPEND alone would not keep a large
    // write that the kernel splits from interleaving with another one), and it covers the
    // intent record, which only its holder reads or writes.
    lock_exclusive(fd, path);
    const auto record_path = intent_record_path(path);
    OpenedFile record_file =
        *open_regular(record_path, "live context intent record", 0, WhenMissing::create);
    if (context.created || record_file.created) {
        to_sync.push_back(parent_of(path));
    }
    // Whatever this call created must outlast a power cut before the record does, and the
    // record before the first byte of the text.
    for (const auto& dir : to_sync) {
        sync_directory(dir);
    }
    IntentRecordFile record(std::move(record_file.fd), record_path);
    cut_back_torn_tail(fd, path, record);

    const off_t before = file_length(fd, path);
    // A full disk or quota fails here, before anything is written; where the file system cannot
    // reserve, a write that fails part way is cut back below.
    reserve_space(fd, before, text.size(), path);
    record.set({static_cast<std::uint64_t>(before), text.size(), content_hash(text)});
    try {
        write_all(write, fd, text, path);
        sync_data(fd, path);
    } catch (const std::exception& failure) {
        try {
            cut_back(fd, before, path);
            record.clear();
        } catch (const std::exception& cut) {
            // The record still names the append, so the next download cuts it back.
            throw std::runtime_error(fmt::format(
                "{}; cutting the partial append back failed as well ({}); the next download "
                "cuts it back",
                failure.what(), cut.what()));
        }
        throw;
    }
    record.clear();
}

void repair_torn_append(const std::filesystem::path& path) {
    const auto record_path = intent_record_path(path);
    {
        // A look without the lock first: nearly always there is no record, or it says no append
        // is under way, and nothing needs opening for writing. Any other failure to open or
        // read it, and a read that did not return the whole record at once (which the locked
        // look reads on to the end), falls through to the locked look below, which reports it.
        Fd peek(::open(record_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!peek.valid() && (errno == ENOENT || errno == ENOTDIR)) {
            return;
        }
        std::string record(k_intent_record_bytes, '\0');
        const ssize_t got =
            peek.valid() ? ::pread(peek.get(), record.data(), record.size(), 0) : -1;
        if (got == static_cast<ssize_t>(record.size()) && !parse_intent_record(record)) {
            return;
        }
    }
    auto context = open_regular(path, "live context", O_APPEND, WhenMissing::skip);
    if (!context) {
        return;  // no file to cut back; the next append clears the record
    }
    lock_exclusive(context->fd.get(), path);
    auto record_file =
        open_regular(record_path, "live context intent record", 0, WhenMissing::skip);
    if (!record_file) {
        return;  // removed since the look: nothing says what to cut
    }
    IntentRecordFile record(std::move(record_file->fd), record_path);
    cut_back_torn_tail(context->fd.get(), path, record);
}

}  // namespace vesk
