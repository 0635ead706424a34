/*
 * Helpers over the Windows file API: text between UTF-8 and UTF-16, opening by path or relative to
 * an open directory, facts and paths read back from a handle, and error codes as text. Both ways
 * of opening share reading, writing and deletion with other openers, and open a reparse point
 * itself instead of what it leads to. A failed open, facts_of or final_path leaves its reason in
 * GetLastError(), to be read before another call replaces it.
 */
#include "file_api_windows.hpp"

#include <winternl.h>

#include <string>
#include <system_error>
#include <vector>

namespace support::windows {

namespace fs = std::filesystem;

// The first call only measures, the second fills the string. Since the size is passed explicitly,
// no terminating NUL is counted. The API refuses a length of 0, hence the early return, and with
// flags 0 it replaces malformed bytes instead of failing.
std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), needed);
    return wide;
}

// Measures and then converts, as to_wide does; an unpaired surrogate comes out as the replacement
// character.
std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), needed, nullptr, nullptr);
    return utf8;
}

std::string utf8_of(const fs::path& path) {
    return to_utf8(path.native());
}

fs::path path_of(std::string_view utf8) {
    return fs::path(to_wide(utf8));
}

std::wstring long_path(const fs::path& path) {
    std::wstring full = fs::absolute(path).lexically_normal().make_preferred().native();
    // Tested before the network case, since a prefixed path starts with two backslashes as well.
    if (full.starts_with(L"\\\\?\\")) {
        return full;
    }
    if (full.starts_with(L"\\\\")) {
        // \\server\share becomes \\?\UNC\server\share: the two leading backslashes give way to the
        // prefix.
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

bool facts_of(HANDLE handle, HandleFacts& facts) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    facts.volume = info.dwVolumeSerialNumber;
    // The index comes in two 32-bit halves: high 1 and low 2 give 0x100000002. It identifies a
    // file only together with the volume.
    facts.file_id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    facts.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    facts.links = info.nNumberOfLinks;
    facts.attributes = info.dwFileAttributes;
    return true;
}

UniqueHandle open_in(HANDLE dir, std::wstring_view name, unsigned long access,
                     unsigned long options) {
    // NtCreateFile, since only it opens a name relative to an open directory (as openat does):
    // what a path would name can be swapped by a product between two looks, an open handle not.
    if (name.size() > 0x7fff) {
        // Past what a UNICODE_STRING can hold; no file system has a name that long.
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return UniqueHandle();
    }
    UNICODE_STRING object_name{};
    object_name.Buffer = const_cast<PWSTR>(name.data());
    // Lengths here are in bytes and must fit 16 bits: the longest name let through, 0x7fff units,
    // takes 65534. The name needs no terminating NUL.
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE, so it is added to whatever access the
    // caller asks for. FILE_OPEN opens only what exists and creates nothing.
    const NTSTATUS status =
        NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) {
        // Translated to a Win32 code, so that callers read this failure as they would one of
        // CreateFileW.
        SetLastError(RtlNtStatusToDosError(status));
        return UniqueHandle();
    }
    return UniqueHandle(opened);
}

std::wstring final_path(HANDLE handle) {
    // FileNameInfo rather than GetFinalPathNameByHandleW, which Wine refuses for paths past
    // MAX_PATH: the path on the handle's volume, which is all a comparison on one volume needs.
    std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 64 * 1024);
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
        return {};
    }
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    // FileNameLength counts bytes, and the name has no terminating NUL to rely on.
    return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// Compares the child's path with the directory's path plus `name`, ignoring case: \box and "a"
// must give \box\a. The paths carry no volume, so both handles must be on the same one. A path
// that cannot be read counts as no match.
bool is_opened_as_named(HANDLE dir, std::wstring_view name, HANDLE child) {
    std::wstring expected = final_path(dir);
    const std::wstring opened = final_path(child);
    if (expected.empty() || opened.empty()) {
        return false;
    }
    // The root of a volume already ends in a backslash; a second one would make the comparison
    // fail.
    if (expected.back() != L'\\') {
        expected += L'\\';
    }
    expected += name;
    return CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()), opened.data(),
                                static_cast<int>(opened.size()), TRUE) == CSTR_EQUAL;
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory as well as a file.
UniqueHandle open_path(const fs::path& path, unsigned long access) {
    return UniqueHandle(
        CreateFileW(long_path(path).c_str(), access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::string error_text(unsigned long code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast. For a code it has no message for, the length is 0 and `text` stays null.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    if (text != nullptr) {
        // LocalFree fails only for a pointer it did not hand out; nothing to do about it then.
        static_cast<void>(LocalFree(text));
    }
    // System messages end in a full stop and a line break, which would split the line: code 5
    // gives "Access is denied (error 5)" on an English system.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    if (message.empty()) {
        message = L"unknown error";
    }
    return to_utf8(message) + " (error " + std::to_string(code) + ")";
}

}  // namespace support::windows
