// The all-or-nothing append of the live context file. Appending in place (rather than writing a
// new file and renaming it over the old one) keeps every reader that holds the file open
// following it, and costs what the new text costs, however long the file has grown; the intent
// record and the cut back make up for the write that a full disk, a kill or a power cut can
// stop part way.

#include <fcntl.h>
#include <fmt/format.h>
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
#include "file_lock.hpp"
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

/// Reads up to `size` bytes of `fd` from `offset` into `into`, going on after short reads and
/// interruptions; fewer only at the end of the file.
std::size_t read_at(int fd, off_t offset, char* into, std::size_t size,
                    const std::filesystem::path& path) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got =
            ::pread(fd, into + filled, size - filled, offset + static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw_errno("read", path);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

/// Writes all of `bytes` to `fd` at `offset`.
void write_at(int fd, off_t offset, std::string_view bytes, const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                   offset + static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw_errno("write", path);
        }
        written += static_cast<std::size_t>(n);
    }
}

/// How much of a file the repair holds in memory at once, however large the text.
constexpr std::size_t k_chunk_bytes = 64 * 1024;

/// The intent record file of one live context file, used only under the context file's lock:
/// the record (always k_intent_record_bytes long, at the start) and, while an append is under
/// way, a copy of its text right after it, so that whoever finds the record after a crash can
/// tell the append's own partial text from text that someone else wrote after it.
class IntentRecordFile {
  public:
    IntentRecordFile(Fd fd, std::filesystem::path path)
        : m_fd(std::move(fd)), m_path(std::move(path)) {}

    /// The append under way, if the record names one.
    [[nodiscard]] std::optional<AppendIntent> read() const {
        std::string record(k_intent_record_bytes, '\0');
        record.resize(read_at(m_fd.get(), 0, record.data(), record.size(), m_path));
        return parse_intent_record(record);
    }

    /// Up to `size` bytes of the copy of the text, from `offset` within it; fewer where the copy
    /// ends early.
    std::size_t read_copy(std::uint64_t offset, char* into, std::size_t size) const {
        return read_at(m_fd.get(), static_cast<off_t>(k_intent_record_bytes + offset), into, size,
                       m_path);
    }

    /// Records `intent`, the append of `text`, with a copy of `text`, and syncs them: from here
    /// on, a crash leaves both behind. The space for both is reserved first, so that a full disk
    /// fails here before any byte is written. The copy goes first: a record that names an append
    /// is followed by its copy unless a power cut came before the sync, and then the append
    /// never began.
    void set(const AppendIntent& intent, std::string_view text) {
        reserve_space(m_fd.get(), 0, k_intent_record_bytes + text.size(), m_path);
        write_at(m_fd.get(), static_cast<off_t>(k_intent_record_bytes), text, m_path);
        write_at(m_fd.get(), 0, intent_record(intent), m_path);
        sync_data(m_fd.get(), m_path);
    }

    /// Records that no append is under way, then drops the copy of the text. Not synced: a
    /// record that a power cut brings back names an append that was synced whole (or cut back)
    /// before the clear, and the next download finds it so (see cut_back_torn_tail); should the
    /// copy be gone while such a record came back, that download leaves the file as it is.
    void clear() {
        // Every record has the same length and is written over the last one from the start,
        // so that a clear never needs disk space.
        write_at(m_fd.get(), 0, no_intent_record(), m_path);
        while (::ftruncate(m_fd.get(), static_cast<off_t>(k_intent_record_bytes)) != 0) {
            if (errno != EINTR) {
                // Not an error of the append: the record already says "none", so the copy
                // left behind is never read, and the next clear drops it. Failing here would
                // report an append that is on the disk whole as failed.
                break;
            }
        }
    }

  private:
    Fd m_fd;
    std::filesystem::path m_path;
};

/// content_hash of `length` bytes of `fd` from `offset`.
std::uint64_t hash_of_region(int fd, off_t offset, std::uint64_t length,
                             const std::filesystem::path& path) {
    ContentHash hash;
    std::string chunk(k_chunk_bytes, '\0');
    while (length > 0) {
        const std::size_t want = length < chunk.size() ? length : chunk.size();
        const std::size_t got = read_at(fd, offset, chunk.data(), want, path);
        if (got == 0) {
            break;  // shorter than recorded: the hash cannot match
        }
        hash.update(std::string_view(chunk.data(), got));
        offset += static_cast<off_t>(got);
        length -= got;
    }
    return hash.value();
}

/// Whether the `tail` bytes of `fd` from `intent.before` are a start of the text that `intent`
/// names, as the record's copy of it shows. False as well when the copy is not that text (cut
/// short, or with another hash: a damaged record file tells nothing) or the file reads shorter
/// than `tail`: the repair cuts nothing it cannot tell is the append's own.
bool tail_starts_the_text(int fd, const std::filesystem::path& path, const AppendIntent& intent,
                          std::uint64_t tail, const IntentRecordFile& record) {
    ContentHash copy_hash;
    std::string copy(k_chunk_bytes, '\0');
    std::string found(k_chunk_bytes, '\0');
    std::uint64_t done = 0;
    while (done < intent.size) {
        const std::uint64_t left = intent.size - done;
        const std::size_t want = left < copy.size() ? static_cast<std::size_t>(left) : copy.size();
        const std::size_t got = record.read_copy(done, copy.data(), want);
        if (got != want) {
            return false;  // the copy is cut short
        }
        copy_hash.update(std::string_view(copy.data(), got));
        if (done < tail) {
            const std::uint64_t tail_left = tail - done;
            const std::size_t compare = tail_left < got ? static_cast<std::size_t>(tail_left) : got;
            const std::size_t read =
                read_at(fd, static_cast<off_t>(intent.before + done), found.data(), compare, path);
            if (read != compare ||
                std::string_view(found.data(), compare) != std::string_view(copy.data(), compare)) {
                return false;
            }
        }
        done += got;
    }
    return copy_hash.value() == intent.hash;
}

/// What an append that the record names left behind, found under the lock, and what is done
/// about it; then the record is cleared. A whole append (every recorded byte there, with the
/// recorded hash) is kept, whatever follows it. The file is cut back to the recorded length only
/// when what follows that length is a start of the recorded text (possibly none of it): that is
/// the killed append's own partial text. A file shorter than the recorded length has been
/// shortened by someone else since; a file with other bytes after the recorded length (someone
/// appended without the lock, after the kill), or one whose tail nobody can tell apart (the copy
/// of the text is damaged), is left as it is.
RepairOutcome cut_back_torn_tail(int fd, const std::filesystem::path& path,
                                 IntentRecordFile& record) {
    const auto intent = record.read();
    if (!intent) {
        return RepairOutcome::nothing_under_way;
    }
    const auto outcome = [&] {
        const auto length = static_cast<std::uint64_t>(file_length(fd, path));
        if (length < intent->before) {
            return RepairOutcome::shortened_since;
        }
        const std::uint64_t tail = length - intent->before;
        if (tail >= intent->size && hash_of_region(fd, static_cast<off_t>(intent->before),
                                                   intent->size, path) == intent->hash) {
            return RepairOutcome::kept_whole;
        }
        // An empty tail needs no copy to judge; cutting to the length the file has already
        // still frees the space that the append reserved past its end.
        if (tail == 0 ||
            (tail <= intent->size && tail_starts_the_text(fd, path, *intent, tail, record))) {
            cut_back(fd, static_cast<off_t>(intent->before), path);
            return RepairOutcome::cut_back;
        }
        return RepairOutcome::left_as_it_is;
    }();
    record.clear();
    return outcome;
}

void write_all(int fd, std::string_view text, const std::filesystem::path& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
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

std::filesystem::path intent_record_path(const std::filesystem::path& path) {
    std::filesystem::path record = path;
    record += ".intent";
    return record;
}

RepairOutcome append_whole(const std::filesystem::path& path, std::string_view text) {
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
    const RepairOutcome repair = cut_back_torn_tail(fd, path, record);

    const off_t before = file_length(fd, path);
    // A full disk or quota fails here or in record.set, before anything is written; where the
    // file system cannot reserve, a write that fails part way is cut back below.
    reserve_space(fd, before, text.size(), path);
    try {
        record.set({static_cast<std::uint64_t>(before), text.size(), content_hash(text)}, text);
    } catch (const std::exception&) {
        // No byte of the text is written yet; a cut to the length the file has gives back the
        // space just reserved past its end (a record that cannot be set may be refused room for
        // the copy of the text). Should the cut fail, that space stays reserved, and the next
        // append writes into it: the record's failure is the one to report.
        while (::ftruncate(fd, before) != 0 && errno == EINTR) {
        }
        throw;
    }
    try {
        write_all(fd, text, path);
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
    return repair;
}

RepairOutcome repair_torn_append(const std::filesystem::path& path) {
    const auto record_path = intent_record_path(path);
    {
        // A look without the lock first: nearly always there is no record, or it says no append
        // is under way, and nothing needs opening for writing. Any other failure to open or
        // read it, and a read that did not return the whole record at once (which the locked
        // look reads on to the end), falls through to the locked look below, which reports it.
        Fd peek(::open(record_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!peek.valid() && (errno == ENOENT || errno == ENOTDIR)) {
            return RepairOutcome::nothing_under_way;
        }
        std::string record(k_intent_record_bytes, '\0');
        const ssize_t got =
            peek.valid() ? ::pread(peek.get(), record.data(), record.size(), 0) : -1;
        if (got == static_cast<ssize_t>(record.size()) && !parse_intent_record(record)) {
            return RepairOutcome::nothing_under_way;
        }
    }
    auto context = open_regular(path, "live context", O_APPEND, WhenMissing::skip);
    if (!context) {
        return RepairOutcome::nothing_under_way;  // no file; the next append clears the record
    }
    lock_exclusive(context->fd.get(), path);
    auto record_file =
        open_regular(record_path, "live context intent record", 0, WhenMissing::skip);
    if (!record_file) {
        return RepairOutcome::nothing_under_way;  // removed since the look: nothing to judge
    }
    IntentRecordFile record(std::move(record_file->fd), record_path);
    return cut_back_torn_tail(context->fd.get(), path, record);
}

}  // namespace vesk
