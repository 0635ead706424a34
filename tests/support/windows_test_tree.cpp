#include "windows_test_tree.hpp"

// windows.h (through file_api_windows.hpp) first: these need its types.
// clang-format off
#include "file_api_windows.hpp"
#include <winioctl.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <vector>

namespace support::test_tree {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, std::string_view bytes) {
    const UniqueHandle file(CreateFileW(windows::long_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file &&
           WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
           written == bytes.size();
}

bool make_dir(const fs::path& path) {
    return CreateDirectoryW(windows::long_path(path).c_str(), nullptr) != 0;
}

bool exists(const fs::path& path) {
    return GetFileAttributesW(windows::long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

/// Wine's translation of a Windows path to its Unix path; empty when not under Wine.
std::string unix_path_of(const fs::path& path) {
    using Translate = char* (*)(const wchar_t*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto translate = kernel == nullptr
                               ? nullptr
                               : reinterpret_cast<Translate>(reinterpret_cast<void (*)()>(
                                     GetProcAddress(kernel, "wine_get_unix_file_name")));
    if (translate == nullptr) {
        return {};
    }
    char* unix_path = translate(fs::absolute(path).c_str());
    if (unix_path == nullptr) {
        return {};
    }
    std::string copy(unix_path);
    // Wine allocates the result on the process heap.
    static_cast<void>(HeapFree(GetProcessHeap(), 0, unix_path));
    return copy;
}

/// Starts a Unix program under Wine (which starts one given by its Unix path through Z:); false
/// when it cannot be started. Its end is not waited for (see eventually()).
bool run_unix(const std::wstring& program, std::wstring command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW((L"Z:" + program).c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    const UniqueHandle owned_process(process.hProcess);
    const UniqueHandle owned_thread(process.hThread);
    return true;
}

std::wstring quoted(const std::string& unix_path) {
    return L"\"" + windows::to_wide(unix_path) + L"\"";
}

bool is_link_at(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(windows::long_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    if (windows::is_reparse_point(attributes)) {
        return true;
    }
    // Wine lists a Unix link to a file as a plain file, and opens it as its target: what was
    // opened then has another path.
    const UniqueHandle parent = windows::open_path(path.parent_path(), FILE_LIST_DIRECTORY);
    const UniqueHandle opened =
        parent ? windows::open_in(parent.get(), path.filename().native(), FILE_READ_ATTRIBUTES,
                                  windows::k_backup_intent)
               : UniqueHandle();
    return opened &&
           !windows::is_opened_as_named(parent.get(), path.filename().native(), opened.get());
}

/// Waits until `done()` holds, for at most 10 s: Wine's handle of a Unix process it started
/// tells neither its end nor its exit code, so a Unix command's work is seen by its effect.
template <typename Done>
bool eventually(Done done) {
    for (int tries = 0; tries < 200; ++tries) {
        if (done()) {
            return true;
        }
        Sleep(50);
    }
    return done();
}

}  // namespace

std::string make_link(const fs::path& link, const fs::path& target) {
    const DWORD flags = (fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(windows::long_path(link).c_str(), windows::long_path(target).c_str(),
                            flags) &&
        is_link_at(link)) {
        return {};
    }
    const std::string error = windows::error_text(GetLastError());
    const std::string unix_link = unix_path_of(link);
    const std::string unix_target = unix_path_of(target);
    if (unix_link.empty() || unix_target.empty()) {
        return "CreateSymbolicLinkW: " + error;
    }
    if (!run_unix(L"/bin/ln", L"ln -s " + quoted(unix_target) + L" " + quoted(unix_link)) ||
        !eventually([&] { return is_link_at(link); })) {
        return "neither CreateSymbolicLinkW nor Unix's ln made a link at " + windows::utf8_of(link);
    }
    return {};
}

bool remove_link(const fs::path& link) {
    if (const std::string unix_link = unix_path_of(link); !unix_link.empty()) {
        return run_unix(L"/bin/rm", L"rm -f " + quoted(unix_link)) &&
               eventually([&] { return !test_tree::exists(link); });
    }
    return RemoveDirectoryW(windows::long_path(link).c_str()) ||
           DeleteFileW(windows::long_path(link).c_str());
}

std::string make_junction(const fs::path& link, const fs::path& target) {
    if (!make_dir(link)) {
        return "CreateDirectoryW: " + windows::error_text(GetLastError());
    }
    const UniqueHandle dir = windows::open_path(link, GENERIC_WRITE);
    if (!dir) {
        return "CreateFileW: " + windows::error_text(GetLastError());
    }
    // A mount point's reparse data: the target as an NT path ("\??\C:\..."), then a print name.
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).make_preferred().native();
    const std::wstring print = fs::absolute(target).make_preferred().native();
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    constexpr std::size_t header = 8;        // tag, data length, reserved
    constexpr std::size_t mount_fields = 8;  // four offsets and lengths
    std::vector<std::byte> buffer(header + mount_fields + names);
    const auto put16 = [&](std::size_t at, std::size_t value) {
        const auto v = static_cast<unsigned short>(value);
        std::memcpy(buffer.data() + at, &v, sizeof v);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    put16(4, mount_fields + names);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    if (!DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
        return "FSCTL_SET_REPARSE_POINT: " + windows::error_text(GetLastError());
    }
    return {};
}

bool set_read_only(const fs::path& path) {
    const std::wstring wide = windows::long_path(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           SetFileAttributesW(wide.c_str(), attributes | FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace support::test_tree
