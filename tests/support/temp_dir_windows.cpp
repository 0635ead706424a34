// Windows: temporary directories under the directory GetTempPathW names, with a random name from
// the system's generator (BCryptGenRandom), made by CreateDirectoryW with a protected access list
// that grants the current user alone full access: the Windows form of mode 0700.

// windows.h (through file_api_windows.hpp) first: these need its types.
// clang-format off
#include "file_api_windows.hpp"
#include <bcrypt.h>
#include <sddl.h>
// clang-format on

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "live_resources.hpp"
#include "temp_dir.hpp"
#include "text.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

/// Names tried before giving up when each one is taken already.
constexpr int k_name_attempts = 100;

/// A random part of a name: 16 letters and digits, 95 bits.
std::wstring random_name_part() {
    constexpr std::wstring_view alphabet = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 16> bytes{};
    if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot draw a random name for a temporary directory");
    }
    std::wstring part;
    for (const unsigned char byte : bytes) {
        part += alphabet[byte % alphabet.size()];
    }
    return part;
}

/// The string form of the current user's SID, e.g. "S-1-5-21-...".
std::wstring current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot open the process token");
    }
    const UniqueHandle token(raw);
    std::array<unsigned char, 256> buffer{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot read the current user from the process token");
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot name the current user's SID");
    }
    std::wstring sid(text);
    // LocalFree fails only for a pointer it did not hand out.
    static_cast<void>(LocalFree(text));
    return sid;
}

/// A security descriptor owned by LocalAlloc, freed with it.
struct LocalDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    LocalDescriptor() = default;
    LocalDescriptor(const LocalDescriptor&) = delete;
    LocalDescriptor& operator=(const LocalDescriptor&) = delete;
    ~LocalDescriptor() {
        if (descriptor != nullptr) {
            static_cast<void>(LocalFree(descriptor));  // fails only for a foreign pointer
        }
    }
};

/// Full access for the current user alone, inherited by everything made inside, and no access
/// inherited from the directory above (a protected list).
void owner_only(LocalDescriptor& owned) {
    const std::wstring text = L"D:P(A;OICI;FA;;;" + current_user_sid() + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &owned.descriptor, nullptr)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot make an owner-only access list");
    }
}

}  // namespace

fs::path temp_root() {
    std::array<wchar_t, MAX_PATH + 2> buffer{};
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size()) {
        return fs::current_path();  // no usable TMP or TEMP: the current directory
    }
    // GetTempPathW ends its path with a backslash, which would stay an empty last component.
    std::wstring root(buffer.data(), length);
    while (root.size() > 3 && (root.back() == L'\\' || root.back() == L'/')) {
        root.pop_back();
    }
    return fs::absolute(fs::path(root)).lexically_normal();
}

void normalise_tmpdir() {
    // Nothing to do: temp_root() makes whatever GetTempPathW gives absolute itself, and
    // children are handed full paths.
}

// A sandbox never gets a file system of its own here: nothing on Windows mounts one for it, so
// `own` is ignored and every TempDir is a directory on disk.
TempDir TempDir::create(std::string_view prefix, OwnFileSystem /*own*/) {
    LocalDescriptor descriptor;
    owner_only(descriptor);
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = descriptor.descriptor;
    const fs::path root = temp_root();
    const std::wstring wide_prefix = windows::to_wide(prefix);
    // Registered while still locked, so an interrupt never finds it made but unregistered.
    const live_resources::Lock held = live_resources::lock();
    for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
        fs::path dir = root / (wide_prefix + random_name_part());
        if (!CreateDirectoryW(windows::long_path(dir).c_str(), &security)) {
            const DWORD code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS) {
                continue;
            }
            throw std::system_error(static_cast<int>(code), std::system_category(),
                                    "cannot create a temporary directory in '" +
                                        windows::utf8_of(root) + "' (GetTempPathW)");
        }
        PinnedDir where;
        try {
            where = pin_dir(dir);
        } catch (...) {
            // Just made and still empty; nothing else can be done if this fails too.
            static_cast<void>(RemoveDirectoryW(windows::long_path(dir).c_str()));
            throw;
        }
        UniqueFile pinned(where.fd);
        live_resources::add_temp_dir(held, dir, where);
        return TempDir(std::move(dir), std::move(pinned), where);
    }
    throw std::system_error(ERROR_ALREADY_EXISTS, std::system_category(),
                            "cannot create a temporary directory in '" + windows::utf8_of(root) +
                                "': every name tried was taken");
}

std::optional<SandboxFsUse> TempDir::own_file_system_use() const noexcept {
    return std::nullopt;
}

BoundedRemoval remove_own_file_system(const PinnedDir& /*pinned*/,
                                      const fs::path& dir) noexcept {
    // Never reached: create() never pins a tree as a file system of its own here. Should it be,
    // the tree is named rather than walked as something it is not.
    BoundedRemoval removal;
    try {
        removal.left.push_back("left in place: " + quoted_single_line(dir.string()) +
                               ": marked as a file system of its own, which Windows has not");
    } catch (const std::exception&) {
        // Only the text allocates; nothing was removed either way.
    }
    return removal;
}

}  // namespace support
