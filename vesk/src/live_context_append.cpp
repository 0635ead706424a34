// The all-or-nothing append of the live context file. Appending in place (rather than writing a
// new file and renaming it over the old one) keeps every reader that holds the file open
// following it, and costs what the new text costs, however long the file has grown; the intent
// record and the cut back make up for the write that a full disk, a kill or a power cut can
// stop part way. The file operations themselves are the platform's (context_file.hpp).

#include "live_context_append.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "append_intent.hpp"
#include "content_hash.hpp"
#include "context_file.hpp"
#include "directory_sync.hpp"
#include "errors.hpp"
#include "file_lock.hpp"
#include "space_reservation.hpp"

namespace vesk {
namespace {

std::filesystem::path parent_of(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

/// Shortens the file to `length` and syncs it, so that the cut survives a power cut before
/// anything that relies on it (clearing the intent record) does.
void cut_back(ContextFile& file, std::uint64_t length) {
    file.resize(length);
    file.sync_data();
}

/// How much of a file the repair holds in memory at once, however large the text.
constexpr std::size_t k_chunk_bytes = 64 * 1024;

/// The intent record file of one live context file, used only under the context file's lock:
/// the record (always k_intent_record_bytes long, at the start) and, while an append is under
/// way, a copy of its text right after it, so that whoever finds the record after a crash can
/// tell the append's own partial text from text that someone else wrote after it.
class IntentRecordFile {
  public:
    explicit IntentRecordFile(ContextFile file) : m_file(std::move(file)) {}

    /// The append under way, if the record names one.
    [[nodiscard]] std::optional<AppendIntent> read() const {
        std::string record(k_intent_record_bytes, '\0');
        record.resize(m_file.read_at(0, record.data(), record.size()));
        return parse_intent_record(record);
    }

    /// Up to `size` bytes of the copy of the text, from `offset` within it; fewer where the copy
    /// ends early.
    std::size_t read_copy(std::uint64_t offset, char* into, std::size_t size) const {
        return m_file.read_at(k_intent_record_bytes + offset, into, size);
    }

    /// Records `intent`, the append of `text`, with a copy of `text`, and syncs them: from here
    /// on, a crash leaves both behind. The space for both is reserved first, so that a full disk
    /// fails here before any byte is written. The copy goes first: a record that names an append
    /// is followed by its copy unless a power cut came before the sync, and then the append
    /// never began.
    void set(const AppendIntent& intent, std::string_view text) {
        reserve_space(m_file.native(), 0, k_intent_record_bytes + text.size(), m_file.path());
        m_file.write_at(k_intent_record_bytes, text);
        m_file.write_at(0, intent_record(intent));
        m_file.sync_data();
    }

    /// Records that no append is under way, then drops the copy of the text. Not synced: a
    /// record that a power cut brings back names an append that was synced whole (or cut back)
    /// before the clear, and the next download finds it so (see cut_back_torn_tail); should the
    /// copy be gone while such a record came back, that download leaves the file as it is.
    void clear() {
        // Every record has the same length and is written over the last one from the start,
        // so that a clear never needs disk space.
        m_file.write_at(0, no_intent_record());
        // A failed cut is not an error of the append: the record already says "none", so the
        // copy left behind is never read, and the next clear drops it. Failing here would
        // report an append that is on the disk whole as failed.
        static_cast<void>(m_file.try_resize(k_intent_record_bytes));
    }

  private:
    ContextFile m_file;
};

/// content_hash of `length` bytes of `file` from `offset`.
std::uint64_t hash_of_region(const ContextFile& file, std::uint64_t offset, std::uint64_t length) {
    ContentHash hash;
    std::string chunk(k_chunk_bytes, '\0');
    while (length > 0) {
        const std::size_t want = length < chunk.size() ? length : chunk.size();
        const std::size_t got = file.read_at(offset, chunk.data(), want);
        if (got == 0) {
            break;  // shorter than recorded: the hash cannot match
        }
        hash.update(std::string_view(chunk.data(), got));
        offset += got;
        length -= got;
    }
    return hash.value();
}

/// Whether the `tail` bytes of `file` from `intent.before` are a start of the text that `intent`
/// names, as the record's copy of it shows. False as well when the copy is not that text (cut
/// short, or with another hash: a damaged record file tells nothing) or the file reads shorter
/// than `tail`: the repair cuts nothing it cannot tell is the append's own.
bool tail_starts_the_text(const ContextFile& file, const AppendIntent& intent, std::uint64_t tail,
                          const IntentRecordFile& record) {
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
            const std::size_t read = file.read_at(intent.before + done, found.data(), compare);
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
RepairOutcome cut_back_torn_tail(ContextFile& file, IntentRecordFile& record) {
    const auto intent = record.read();
    if (!intent) {
        return RepairOutcome::nothing_under_way;
    }
    const auto outcome = [&] {
        const std::uint64_t length = file.length();
        if (length < intent->before) {
            return RepairOutcome::shortened_since;
        }
        const std::uint64_t tail = length - intent->before;
        if (tail >= intent->size &&
            hash_of_region(file, intent->before, intent->size) == intent->hash) {
            return RepairOutcome::kept_whole;
        }
        // An empty tail needs no copy to judge; cutting to the length the file has already
        // still frees the space that the append reserved past its end.
        if (tail == 0 ||
            (tail <= intent->size && tail_starts_the_text(file, *intent, tail, record))) {
            cut_back(file, intent->before);
            return RepairOutcome::cut_back;
        }
        return RepairOutcome::left_as_it_is;
    }();
    record.clear();
    return outcome;
}

ContextFile open_to_append(const std::filesystem::path& path) {
    return *ContextFile::open(path, "live context", ContextFile::Writes::appended,
                              ContextFile::WhenMissing::create);
}

}  // namespace

std::filesystem::path intent_record_path(const std::filesystem::path& path) {
    std::filesystem::path record = path;
    record += ".intent";
    return record;
}

RepairOutcome append_whole(const std::filesystem::path& path, std::string_view text) {
    std::vector<std::filesystem::path> to_sync = create_missing_directories(parent_of(path));
    ContextFile file = open_to_append(path);
    // The lock orders whole appends between processes (O_APPEND alone would not keep a large
    // write that the kernel splits from interleaving with another one), and it covers the
    // intent record, which only its holder reads or writes.
    lock_exclusive(file.native(), path);
    ContextFile record_file =
        *ContextFile::open(intent_record_path(path), "live context intent record",
                           ContextFile::Writes::at_offsets, ContextFile::WhenMissing::create);
    if (file.created() || record_file.created()) {
        to_sync.push_back(parent_of(path));
    }
    // Whatever this call created must outlast a power cut before the record does, and the
    // record before the first byte of the text.
    for (const auto& dir : to_sync) {
        sync_directory(dir);
    }
    IntentRecordFile record(std::move(record_file));
    const RepairOutcome repair = cut_back_torn_tail(file, record);

    const std::uint64_t before = file.length();
    // A full disk or quota fails here or in record.set, before anything is written; where the
    // file system cannot reserve, a write that fails part way is cut back below.
    reserve_space(file.native(), static_cast<FileOffset>(before), text.size(), path);
    try {
        record.set({before, text.size(), content_hash(text)}, text);
    } catch (const std::exception&) {
        // No byte of the text is written yet; a cut to the length the file has gives back the
        // space just reserved past its end (a record that cannot be set may be refused room for
        // the copy of the text). Should the cut fail, that space stays reserved, and the next
        // append writes into it: the record's failure is the one to report.
        static_cast<void>(file.try_resize(before));
        throw;
    }
    try {
        file.append(text);
        file.sync_data();
    } catch (const std::exception& failure) {
        try {
            cut_back(file, before);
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
    // A look without the lock first: nearly always there is no record, or it says no append is
    // under way, and nothing needs opening for writing. Any other failure to open or read it,
    // and a read that did not return the whole record at once (which the locked look reads on
    // to the end), falls through to the locked look below, which reports it.
    const auto peeked = ContextFile::peek(record_path, k_intent_record_bytes);
    if (!peeked || (peeked->size() == k_intent_record_bytes && !parse_intent_record(*peeked))) {
        return RepairOutcome::nothing_under_way;
    }
    auto file = ContextFile::open(path, "live context", ContextFile::Writes::appended,
                                  ContextFile::WhenMissing::skip);
    if (!file) {
        return RepairOutcome::nothing_under_way;  // no file; the next append clears the record
    }
    lock_exclusive(file->native(), path);
    auto record_file =
        ContextFile::open(record_path, "live context intent record",
                          ContextFile::Writes::at_offsets, ContextFile::WhenMissing::skip);
    if (!record_file) {
        return RepairOutcome::nothing_under_way;  // removed since the look: nothing to judge
    }
    IntentRecordFile record(std::move(*record_file));
    return cut_back_torn_tail(*file, record);
}

}  // namespace vesk
