#include "output_reader_windows.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "wide_text_windows.hpp"

namespace support {
namespace {

/// Size of one read, and of the pipe's buffer.
constexpr DWORD k_chunk = DWORD{1} << 16;
constexpr DWORD k_pipe_buffer = DWORD{1} << 20;

/// A name no other pipe of this machine has: this process's id and a count of its own.
std::wstring fresh_pipe_name() {
    static std::atomic<unsigned long long> count{0};
    return L"\\\\.\\pipe\\file-drop-suite-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(count.fetch_add(1));
}

UniqueHandle make_event(BOOL manual_reset) {
    UniqueHandle event(::CreateEventW(nullptr, manual_reset, FALSE, nullptr));
    if (!event) {
        throw last_windows_error("cannot create an event");
    }
    return event;
}

}  // namespace

OutputPipe make_output_pipe() {
    // An anonymous pipe cannot be read overlapped; a named one of our own can. First instance
    // only: a pipe of that name made by someone else is refused, never joined.
    const std::wstring name = fresh_pipe_name();
    UniqueHandle read(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        k_pipe_buffer, 0, nullptr));
    if (!read) {
        throw last_windows_error("cannot create an output pipe");
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) {
        throw last_windows_error("cannot open an output pipe");
    }
    return OutputPipe{std::move(read), std::move(write)};
}

OutputReader::OutputReader(UniqueHandle pipe, std::size_t cap, HANDLE data_event)
    : m_pipe(std::move(pipe)),
      m_stop(make_event(TRUE)),
      m_io_done(make_event(TRUE)),
      m_cap(cap),
      m_data_event(data_event),
      m_thread([this] { read_until_the_end(); }) {}

OutputReader::~OutputReader() {
    stop();
}

bool OutputReader::collect(std::string& bytes, std::uint64_t& dropped) {
    const std::lock_guard<std::mutex> held(m_mutex);
    bytes += m_pending;
    m_pending.clear();
    dropped += m_dropped;
    m_dropped = 0;
    return !m_ended;
}

void OutputReader::stop() noexcept {
    if (!m_thread.joinable()) {
        return;
    }
    // Fails only for a handle that is not an event, which the constructor rules out.
    static_cast<void>(::SetEvent(m_stop.get()));
    m_thread.join();
    m_pipe.reset();
}

void OutputReader::keep(const char* data, std::size_t size) {
    const std::size_t room = m_cap - std::min(m_cap, m_kept);
    const std::size_t kept = std::min(room, size);
    m_kept += kept;
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_pending.append(data, kept);
        m_dropped += size - kept;
    }
    static_cast<void>(::SetEvent(m_data_event));  // fails only for a closed handle
}

void OutputReader::read_until_the_end() noexcept {
    std::vector<char> buffer(k_chunk);
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = m_io_done.get();
        DWORD got = 0;
        bool done = ::ReadFile(m_pipe.get(), buffer.data(), k_chunk, nullptr, &overlapped);
        if (!done && ::GetLastError() == ERROR_IO_PENDING) {
            const HANDLE waits[] = {m_io_done.get(), m_stop.get()};
            if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                // Stopped (or the wait failed, which leaves nothing to wait on either): the read
                // is cancelled, and what it had read by then is still taken below.
                static_cast<void>(::CancelIoEx(m_pipe.get(), &overlapped));
                if (::GetOverlappedResult(m_pipe.get(), &overlapped, &got, TRUE) && got > 0) {
                    keep(buffer.data(), got);
                }
                break;
            }
            done = true;
        }
        // A broken pipe is the end of the stream; any other failure will not go away, so the
        // stream counts as ended and keeps what was read before.
        if (!done || !::GetOverlappedResult(m_pipe.get(), &overlapped, &got, FALSE)) {
            break;
        }
        if (got > 0) {
            keep(buffer.data(), got);
        }
        if (::WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) {
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        m_ended = true;
    }
    static_cast<void>(::SetEvent(m_data_event));  // fails only for a closed handle
}

}  // namespace support
