/*
 * Overrides one environment variable through the Win32 wide-character calls, converting from and
 * to UTF-8 at that boundary; the value read at construction is what the destructor writes back.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <system_error>

#include "scoped_variable.hpp"
#include "windows_text.hpp"

namespace vesk::testing {
namespace {

std::optional<std::string> get(const std::wstring& name) {
    const DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (needed == 0) {
        return std::nullopt;
    }
    // The size query counts the terminating null but the second call does not, so resize drops it:
    // for "ab", needed is 3 and the final length is 2.
    std::wstring value(needed, L'\0');
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), needed));
    return utf8_from_wide(value);
}

bool put(const std::wstring& name, const std::optional<std::string>& value) {
    const std::wstring wide = value ? wide_from_utf8(*value) : std::wstring();
    // A null value pointer deletes the variable.
    return SetEnvironmentVariableW(name.c_str(), value ? wide.c_str() : nullptr) != 0;
}

}  // namespace

// m_before reads m_name, so m_name must stay declared first in the class.
ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)), m_before(get(wide_from_utf8(m_name))) {
    if (!put(wide_from_utf8(m_name), value)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "set " + m_name);
    }
}

ScopedVariable::~ScopedVariable() {
    // Only an invalid name fails, and the constructor set the same name.
    static_cast<void>(put(wide_from_utf8(m_name), m_before));
}

}  // namespace vesk::testing
