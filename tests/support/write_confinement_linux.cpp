// Landlock through its system calls: glibc 2.36 wraps none of them.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "containment.hpp"
#include "write_confinement.hpp"

// Rights newer than Debian 12's kernel headers (Linux 6.1), with the kernel's own values.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace support {
namespace {

namespace fs = std::filesystem;

/// Every right that changes the file system, as ABI 1 knows them. Reading and executing are not
/// handled, so they stay free everywhere.
constexpr std::uint64_t k_write_rights_abi_1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

/// The write rights `abi` handles. ABI 2 adds REFER (linking or renaming into another
/// directory; under ABI 1 that is refused everywhere, with EXDEV), ABI 3 TRUNCATE (truncate(2)
/// and O_TRUNC, free before it). Later ABIs add no file-system write right: IOCTL_DEV (5), the
/// network (4) and the scopes (6) are left alone on purpose, since a product may use them freely.
constexpr std::uint64_t write_rights(int abi) {
    std::uint64_t rights = k_write_rights_abi_1;
    if (abi >= 2) {
        rights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    return rights;
}

/// What a device may be opened for: writing, and truncating, which `> /dev/null` asks for with
/// O_TRUNC. Linux ignores O_TRUNC on a device and checks no right for it today; the right is
/// granted anyway, so that a shell's redirection can never be what fails a product.
constexpr std::uint64_t device_rights(int abi) {
    return write_rights(abi) & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE);
}

/// The devices every program expects to write to.
constexpr std::array<const char*, 4> k_writable_devices = {"/dev/null", "/dev/zero", "/dev/full",
                                                           "/dev/tty"};

[[noreturn]] void fail(int error, const fs::path& path, const char* what) {
    throw std::system_error(error, std::generic_category(),
                            "cannot confine writes to '" + path.string() + "': " + what);
}

/// Allows `rights` beneath `path` (or on it, when it is a file). A path that does not exist is
/// an error, unless `missing_is_fine`.
void allow(const UniqueFd& ruleset, const fs::path& path, std::uint64_t rights, int open_flags,
           bool missing_is_fine) {
    const UniqueFd opened(::open(path.c_str(), O_PATH | O_CLOEXEC | open_flags));
    if (!opened) {
        if (missing_is_fine && errno == ENOENT) {
            return;
        }
        fail(errno, path, "cannot open it");
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = opened.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) !=
        0) {
        fail(errno, path, "landlock_add_rule");
    }
}

}  // namespace

std::optional<WriteConfinement> WriteConfinement::build(
    const std::vector<fs::path>& writable_dirs) {
    const int abi = landlock_abi();
    if (abi == 0) {
        return std::nullopt;
    }
    std::vector<fs::path> dirs = writable_dirs;
    for (fs::path& extra : extra_writable_dirs()) {
        dirs.push_back(std::move(extra));
    }

    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = write_rights(abi);
    UniqueFd ruleset(static_cast<int>(
        ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U)));
    if (!ruleset) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot confine writes: landlock_create_ruleset");
    }
    for (const fs::path& dir : dirs) {
        allow(ruleset, dir, write_rights(abi), O_DIRECTORY, false);
    }
    for (const char* device : k_writable_devices) {
        // A container may lack some of them (many have no /dev/tty): what is not there cannot be
        // written anyway, so there is nothing to allow.
        allow(ruleset, device, device_rights(abi), 0, true);
    }
    return WriteConfinement(std::move(ruleset), abi);
}

int WriteConfinement::restrict_self() const noexcept {
    // Landlock requires either no new privileges or CAP_SYS_ADMIN; no new privileges also keeps a
    // set-user-ID program the product starts from escaping the rule set with its owner's rights.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) {
        return errno;
    }
    if (::syscall(SYS_landlock_restrict_self, m_ruleset.get(), 0U) != 0) {
        return errno;
    }
    return 0;
}

int landlock_abi() noexcept {
    static const int abi = [] {
        if (containment_switched_off("landlock")) {
            return 0;
        }
        const long version =
            ::syscall(SYS_landlock_create_ruleset, nullptr, 0U, LANDLOCK_CREATE_RULESET_VERSION);
        // ENOSYS before Linux 5.13, EOPNOTSUPP when built in but not enabled at boot: either way
        // there is no Landlock to use, which is what 0 says.
        return version > 0 ? static_cast<int>(version) : 0;
    }();
    return abi;
}

std::uint64_t landlock_write_rights(int abi) noexcept {
    return write_rights(abi);
}

}  // namespace support
