#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "unique_handle_windows.hpp"

namespace support {

/// The two ends of a child's output pipe: ours, opened for overlapped reads so that a read in
/// progress can be cancelled, and the child's, inheritable, for writes.
struct OutputPipe {
    UniqueHandle read;
    UniqueHandle write;
};

/// A fresh output pipe. Throws std::system_error.
[[nodiscard]] OutputPipe make_output_pipe();

/// Reads one output pipe on a thread of its own until the pipe's end or stop(): the first `cap`
/// bytes are kept, the rest read and only counted, so the writer never stalls on a full pipe.
/// Each read sets `data_event` (an auto-reset event the owner waits on), and so does the end.
/// The owner takes what was read with collect(), on its own thread. Not movable.
class OutputReader {
  public:
    OutputReader(UniqueHandle pipe, std::size_t cap, HANDLE data_event);
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;
    ~OutputReader();

    /// Moves what was read since the last call to the end of `bytes`, adds what was dropped to
    /// `dropped`, and gives whether the stream is still being read.
    bool collect(std::string& bytes, std::uint64_t& dropped);

    /// Cancels a read in progress and ends the thread; our end of the pipe is then closed, and
    /// the writer's next write fails. What was read before stays for collect().
    void stop() noexcept;

  private:
    void read_until_the_end() noexcept;
    /// Keeps what fits under the cap and counts the rest; tells the owner.
    void keep(const char* data, std::size_t size);

    UniqueHandle m_pipe;
    UniqueHandle m_stop;     // set by stop()
    UniqueHandle m_io_done;  // the overlapped read's event
    std::size_t m_cap;
    std::size_t m_kept = 0;  // by the thread only
    HANDLE m_data_event;
    std::mutex m_mutex;  // guards the three below
    std::string m_pending;
    std::uint64_t m_dropped = 0;
    bool m_ended = false;
    std::thread m_thread;  // last: it starts once everything above is ready
};

}  // namespace support
