// The data directory's variables on Windows, read from the wide environment and held as UTF-8:
// the narrow getenv gives them in the ANSI code page, which cannot hold every name.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "data_paths.hpp"
#include "windows_text.hpp"

namespace vesk {
namespace {

std::optional<std::string> non_empty_variable(const wchar_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed <= 1) {
        return std::nullopt;  // unset (0) or empty (1: the terminator alone)
    }
    std::wstring value(needed, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), needed);
    if (got == 0 || got >= needed) {
        return std::nullopt;  // removed or grown in between: this process sets none of them
    }
    value.resize(got);
    return utf8_from_wide(value);
}

}  // namespace

DataDirEnvironment DataDirEnvironment::from_process() {
    return {non_empty_variable(L"ZOR_HOME"), non_empty_variable(L"HOME"),
            non_empty_variable(L"USERPROFILE")};
}

}  // namespace vesk
