#pragma once

// Sole owner of one Windows kernel handle (a file, a directory, an event), closed when the owner
// is destroyed or reset: what Fd is for a descriptor.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vesk {

class Handle {
  public:
    Handle() noexcept = default;
    /// Takes `handle`; both null and INVALID_HANDLE_VALUE (what calls return on failure) mean
    /// that nothing is owned.
    explicit Handle(HANDLE handle) noexcept : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] HANDLE get() const noexcept { return m_handle; }
    [[nodiscard]] bool valid() const noexcept {
        return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE;
    }

    /// Gives up ownership without closing; the caller now owns the handle.
    [[nodiscard]] HANDLE release() noexcept {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

    /// Closes the owned handle, if any, and takes `handle` instead.
    void reset(HANDLE handle = nullptr) noexcept {
        if (valid()) {
            // CloseHandle fails only for a handle that is not open, which ownership rules out.
            static_cast<void>(CloseHandle(m_handle));
        }
        m_handle = handle;
    }

  private:
    HANDLE m_handle = nullptr;
};

}  // namespace vesk
