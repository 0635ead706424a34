/*
 * Builds the environment of a child process in two steps: a merged list of "NAME=value" entries,
 * then one flat block of text. The merge starts from a copy of this process's own entries, removes
 * the unset names and only then puts in the new ones, so a name given in both lists ends up set.
 * Removal and replacement both match entries through name_of and same_name.
 */
#include "environment_block_windows.hpp"

#include <algorithm>
#include <cwchar>
#include <memory>

#include "wide_text_windows.hpp"

namespace support {
namespace {

/// The name of `entry` ("NAME=value"); a hidden entry's leading "=" belongs to its name.
std::wstring_view name_of(std::wstring_view entry) {
    // Searching from index 1 skips a leading "=": "=C:=C:\dir" gives "=C:", and "PATH=x" gives
    // "PATH". Without a further "=" the whole entry is the name.
    const std::size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
}

bool same_name(std::wstring_view left, std::wstring_view right) {
    return left.size() == right.size() &&
           ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

struct EnvironmentStrings {
    void operator()(wchar_t* block) const noexcept {
        // Frees what GetEnvironmentStringsW gave; it fails only for a block it did not give.
        static_cast<void>(::FreeEnvironmentStringsW(block));
    }
};

std::vector<std::wstring> inherited_environment() {
    const std::unique_ptr<wchar_t, EnvironmentStrings> block(::GetEnvironmentStringsW());
    if (!block) {
        throw last_windows_error("cannot read the environment");
    }
    std::vector<std::wstring> entries;
    // Each string ends with a NUL and an empty string ends the block: for "A=1", NUL, "B=2", NUL,
    // NUL, the step of 3 + 1 lands on "B=2", the next on the closing NUL.
    for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        entries.emplace_back(entry);
    }
    return entries;
}

}  // namespace

std::vector<std::wstring> child_environment(
    const std::vector<std::pair<std::string, std::string>>& entries,
    const std::vector<std::string>& unset) {
    std::vector<std::wstring> result = inherited_environment();
    for (const std::string& name : unset) {
        const std::wstring wide = widen(name);
        std::erase_if(
            result, [&wide](const std::wstring& entry) { return same_name(name_of(entry), wide); });
    }
    for (const auto& [name, value] : entries) {
        std::wstring line = widen(name) + L"=" + widen(value);
        // A view into `line`, so it may be used only until `line` is moved from below.
        const std::wstring_view added = name_of(line);
        const auto it = std::find_if(result.begin(), result.end(), [added](const std::wstring& e) {
            return same_name(name_of(e), added);
        });
        if (it != result.end()) {
            *it = std::move(line);
        } else {
            // An appended entry is found by later rounds too: adding "A" and then "a" leaves one
            // entry, with the second name and value.
            result.push_back(std::move(line));
        }
    }
    return result;
}

// "A=1" and "B=2" become 8 units, two of 3 with their NULs. The closing NULs count in the string's
// size.
std::wstring environment_block(const std::vector<std::wstring>& environment) {
    std::wstring block;
    for (const std::wstring& entry : environment) {
        block += entry;
        block += L'\0';
    }
    // An empty environment is two NULs; otherwise one more closes the block.
    if (environment.empty()) {
        block += L'\0';
    }
    block += L'\0';
    return block;
}

}  // namespace support
