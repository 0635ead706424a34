// Windows: the entries of an open directory handle, read in batches through
// GetFileInformationByHandleEx (relative to the handle: no path is looked up again).

#include <array>
#include <cstddef>

#include "directory_stream.hpp"
#include "file_api_windows.hpp"

namespace support {

struct DirectoryStream::State {
    UniqueHandle dir;
    /// One batch of FILE_ID_BOTH_DIR_INFO records, and where the next one starts in it.
    alignas(8) std::array<std::byte, 64 * 1024> batch{};
    std::size_t at = 0;
    bool have_batch = false;
    bool first = true;
};

DirectoryStream::DirectoryStream(UniqueFile directory) {
    if (!directory) {
        m_error = static_cast<int>(GetLastError());
        return;
    }
    m_state = std::make_unique<State>();
    m_state->dir = std::move(directory);
}

DirectoryStream::DirectoryStream(DirectoryStream&&) noexcept = default;
DirectoryStream& DirectoryStream::operator=(DirectoryStream&&) noexcept = default;
DirectoryStream::~DirectoryStream() = default;

const DirectoryEntry* DirectoryStream::next() {
    if (!m_state || m_error != 0) {
        return nullptr;
    }
    State& state = *m_state;
    if (!state.have_batch) {
        // The first read restarts the listing, so that a handle read before lists everything.
        const auto kind = state.first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        state.first = false;
        if (!GetFileInformationByHandleEx(state.dir.get(), kind, state.batch.data(),
                                          static_cast<DWORD>(state.batch.size()))) {
            const DWORD code = GetLastError();
            m_error = code == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(code);
            return nullptr;
        }
        state.have_batch = true;
        state.at = 0;
    }
    const auto* record =
        reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(state.batch.data() + state.at);
    m_entry.name = windows::to_utf8(
        std::wstring_view(record->FileName, record->FileNameLength / sizeof(wchar_t)));
    if (windows::is_reparse_point(record->FileAttributes)) {
        m_entry.kind = DirectoryEntry::Kind::link;
    } else if ((record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        m_entry.kind = DirectoryEntry::Kind::directory;
    } else {
        m_entry.kind = DirectoryEntry::Kind::other;
    }
    if (record->NextEntryOffset == 0) {
        state.have_batch = false;
    } else {
        state.at += record->NextEntryOffset;
    }
    return &m_entry;
}

NativeFile DirectoryStream::fd() const {
    return m_state ? m_state->dir.get() : nullptr;
}

}  // namespace support
