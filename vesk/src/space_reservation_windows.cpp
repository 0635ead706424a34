// Space reservation on Windows: the file's allocation size (FileAllocationInfo) raised to cover
// the bytes to come, which keeps its end of file where it is, as fallocate's FALLOC_FL_KEEP_SIZE
// does on Linux. A full disk or a quota refuses it before a byte is written.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <system_error>

#include "errors.hpp"
#include "space_reservation.hpp"

namespace vesk {

bool reserve_space(NativeFile file, FileOffset offset, std::size_t length,
                   const std::filesystem::path& path) {
    if (length == 0) {
        return true;
    }
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                fmt::format("look at {}", printable_path(path)));
    }
    const LONGLONG wanted = offset + static_cast<LONGLONG>(length);
    // An allocation size below the end of file would cut the file there: only ever raise it.
    if (wanted <= standard.AllocationSize.QuadPart) {
        return true;
    }
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = wanted;
    if (SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation) == 0) {
        const DWORD code = GetLastError();
        if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
            code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED) {
            // A file system without allocation sizes (and Wine, which has no such call): the
            // append then cuts back a write that fails part way.
            return false;
        }
        throw std::system_error(
            static_cast<int>(code), std::system_category(),
            fmt::format("reserve {} bytes in {}", length, printable_path(path)));
    }
    return true;
}

}  // namespace vesk
