#pragma once

#include <filesystem>
#include <string_view>

namespace vesk {

/// Where the intent record of the live context file at `path` lives: beside it, with
/// ".intent" added to its name.
std::filesystem::path intent_record_path(const std::filesystem::path& path);

/// What a look at the intent record of a live context file found, and what it did about it.
enum class RepairOutcome {
    nothing_under_way,  ///< no record, no file, or the record names no append
    kept_whole,         ///< the append it names is there whole (killed after its last byte): kept
    cut_back,           ///< the file ended in a start of that append's text (or at the recorded
                        ///< length): cut back to the recorded length
    shortened_since,    ///< the file is shorter than the recorded length: someone else cut it;
                        ///< left alone
    left_as_it_is,      ///< other bytes follow the recorded length (text someone else appended),
                        ///< or the record's copy of the text is damaged so nobody can tell: left
                        ///< alone, never cut on a guess
};

/// Appends `text` to the live context file at `path` whole or not at all, creating the file and
/// its directories as needed.
///
/// Under the append's exclusive lock of the file (file_lock.hpp: flock on POSIX), for the whole
/// of what follows: first cuts back what a crashed earlier append left (see repair_torn_append,
/// whose outcome it returns); reserves the disk space for `text`, and in the intent record for a
/// copy of it; writes and syncs the intent record (the file's length before, the length and hash
/// of `text`, and the copy); writes `text` at the end of the file (an O_APPEND descriptor on
/// POSIX); syncs the file; clears the record. When the reservation, the record or any write or
/// sync fails, the file is cut back to its length before and the error is thrown
/// (std::system_error). On return, `text` is on stable storage, and so are the entries of the
/// directories and files this call created.
///
/// A reader that takes the same lock shared sees the file between appends only. Refuses
/// (InputError) a file or intent record that is a symbolic link or not a regular file: a cut back
/// through a link would shorten some other file.
RepairOutcome append_whole(const std::filesystem::path& path, std::string_view text);

/// Cuts back the partial text that an append killed part way (a crash, SIGKILL, a power cut)
/// left at the end of the live context file at `path`, as its intent record says, so that the
/// file again ends after its last whole append. Only bytes that are a start of the recorded text
/// (its copy in the record) are cut: text that anyone else wrote after the recorded length is
/// never removed, and neither is an append that was killed after its last byte was written.
/// Either way the record is cleared. Does nothing, and creates nothing, when there is no record
/// or it says no append is under way. Prints nothing: the caller tells the user about
/// RepairOutcome::left_as_it_is.
RepairOutcome repair_torn_append(const std::filesystem::path& path);

}  // namespace vesk
