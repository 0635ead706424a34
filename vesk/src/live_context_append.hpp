#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace vesk {

/// How an append hands its bytes to the file, with write(2)'s contract: the number of bytes
/// written, or -1 with errno set. Tests pass one that fails part way.
using WriteCall = std::function<ssize_t(int fd, const char* data, std::size_t size)>;

/// write(2) itself.
ssize_t posix_write(int fd, const char* data, std::size_t size);

/// Where the intent record of the live context file at `path` lives: beside it, with
/// ".intent" added to its name.
std::filesystem::path intent_record_path(const std::filesystem::path& path);

/// Appends `text` to the live context file at `path` whole or not at all, creating the file and
/// its directories as needed.
///
/// Under an exclusive flock on the file, for the whole of what follows: first cuts back what a
/// crashed earlier append left (see repair_torn_append); reserves the disk space for `text`;
/// writes and syncs the intent record (the file's length before, and the length and hash of
/// `text`); writes `text` with `write` on an O_APPEND descriptor; syncs the file; clears the
/// record. When the reservation, the record or any write or sync fails, the file is cut back to
/// its length before and the error is thrown (std::system_error). On return, `text` is on stable
/// storage, and so are the entries of the directories and files this call created.
///
/// A reader that takes a shared flock on the file sees it between appends only. Refuses
/// (InputError) a file or intent record that is a symbolic link or not a regular file: a cut back
/// through a link would shorten some other file.
void append_whole(const std::filesystem::path& path, std::string_view text,
                  const WriteCall& write = posix_write);

/// Cuts back the partial text that an append killed part way (a crash, SIGKILL, a power cut)
/// left at the end of the live context file at `path`, as its intent record says, so that the
/// file again ends after its last whole append. An append that was killed after its last byte
/// was written is kept. Does nothing, and creates nothing, when there is no record or it says
/// no append is under way.
void repair_torn_append(const std::filesystem::path& path);

}  // namespace vesk
