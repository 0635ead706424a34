#pragma once

// The Windows counterpart of UniqueFd: sole owner of one kernel handle (a process, a thread, a
// pipe end, a job object, a file or directory opened by CreateFileW), closed when the owner is
// destroyed or reset. Windows code of the suite's layer holds every handle it opens in one.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace support {

class UniqueHandle {
  public:
    UniqueHandle() noexcept = default;
    /// Takes `handle`; both null and INVALID_HANDLE_VALUE (which calls return on failure) mean
    /// that nothing is owned.
    explicit UniqueHandle(HANDLE handle) noexcept : m_handle(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] HANDLE get() const noexcept { return m_handle; }
    [[nodiscard]] bool valid() const noexcept {
        return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE;
    }
    explicit operator bool() const noexcept { return valid(); }

    /// Gives up ownership without closing; the caller now owns the handle.
    [[nodiscard]] HANDLE release() noexcept {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

    /// Closes the owned handle, if any, and takes `handle` instead.
    void reset(HANDLE handle = nullptr) noexcept {
        if (valid()) {
            // CloseHandle fails only for a handle that is not open, which ownership rules out;
            // there is nothing a destructor could do about it either.
            static_cast<void>(CloseHandle(m_handle));
        }
        m_handle = handle;
    }

  private:
    HANDLE m_handle = nullptr;
};

}  // namespace support
