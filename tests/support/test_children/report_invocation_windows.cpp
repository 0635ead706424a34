// Prints how it was started, as report_invocation does, each item followed by a NUL byte:
// "cwd=<dir>", then "arg=<text>" for each argument after the program, then "env=<entry>" for
// each environment entry. Everything is read in UTF-16, as Windows keeps it, and written as
// UTF-8: the C runtime's argv and environ would give the code page's bytes instead.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text, std::size_t size) {
    if (size == 0) {
        return {};
    }
    const int length = static_cast<int>(size);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), bytes, nullptr, nullptr);
    return result;
}

bool item(const char* kind, const std::string& text) {
    const std::string line = kind + text + '\0';
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
}

}  // namespace

int main() {
    wchar_t cwd[32768];
    const DWORD cwd_size = GetCurrentDirectoryW(32768, cwd);
    if (cwd_size == 0 || cwd_size >= 32768) {
        std::fputs("GetCurrentDirectoryW failed\n", stderr);
        return 1;
    }
    bool written = item("cwd=", utf8(cwd, cwd_size));
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr) {
        std::fputs("CommandLineToArgvW failed\n", stderr);
        return 1;
    }
    for (int i = 1; i < count; ++i) {
        written = item("arg=", utf8(args[i], std::wcslen(args[i]))) && written;
    }
    LocalFree(args);
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        written = item("env=", utf8(entry, std::wcslen(entry))) && written;
    }
    FreeEnvironmentStringsW(block);
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
