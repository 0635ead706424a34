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
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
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
/// and O_TRUNC, free before it). Later ABIs add no file-system write right; what else they
/// handle is in handled().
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

/// Everything a rule set for `abi` refuses unless a rule allows it: the write rights; from ABI 4
/// binding and connecting TCP sockets (no rule ever allows a port); from ABI 5 ioctls on devices
/// (allowed on the writable devices); from ABI 6 signals and abstract Unix sockets that reach out
/// of the product's own domain (scopes take no rules); from ABI 9 connecting to a path Unix
/// socket (allowed beneath the writable directories). Reading and executing stay free.
constexpr LandlockHandled handled(int abi) {
    LandlockHandled set;
    set.fs = write_rights(abi);
    if (abi >= 4) {
        set.net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    }
    if (abi >= 5) {
        set.fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    if (abi >= 6) {
        set.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    }
    if (abi >= 9) {
        set.fs |= LANDLOCK_ACCESS_FS_RESOLVE_UNIX;
    }
    return set;
}

/// What a writable directory allows beneath it: every write, and connecting to the Unix sockets
/// there (a product's own, or a helper's it started).
constexpr std::uint64_t directory_rights(int abi) {
    return handled(abi).fs & ~LANDLOCK_ACCESS_FS_IOCTL_DEV;
}

/// What a device may be opened for: writing; truncating, which `> /dev/null` asks for with
/// O_TRUNC (Linux ignores O_TRUNC on a device and checks no right for it today; the right is
/// granted anyway, so that a shell's redirection can never be what fails a product); and its
/// driver's ioctls, which a program may ask of its output (isatty(3) on /dev/null).
constexpr std::uint64_t device_rights(int abi) {
    return handled(abi).fs & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                              LANDLOCK_ACCESS_FS_IOCTL_DEV);
}

/// The devices every program expects to write to. Not /dev/tty: a product must never reach the
/// person's terminal, to write to it or to push input into it.
constexpr std::array<const char*, 3> k_writable_devices = {"/dev/null", "/dev/zero", "/dev/full"};

/// The kernel's rule-set attributes up to `scoped` (ABI 6); Debian 12's header knows only the
/// first field. A kernel whose attributes are shorter (ABI 1 to 3 know only the first field, 4
/// and 5 the first two) takes a larger struct as long as the part it does not know is zero,
/// which handled() leaves it; a longer one reads what is missing as zero.
struct RulesetAttributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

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

    const LandlockHandled set = handled(abi);
    const RulesetAttributes attributes{set.fs, set.net, set.scoped};
    UniqueFd ruleset(static_cast<int>(
        ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U)));
    if (!ruleset) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot confine writes: landlock_create_ruleset");
    }
    for (const fs::path& dir : dirs) {
        allow(ruleset, dir, directory_rights(abi), O_DIRECTORY, false);
    }
    for (const char* device : k_writable_devices) {
        // A container may lack some of them: what is not there cannot be written anyway, so
        // there is nothing to allow.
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

LandlockHandled landlock_handled(int abi) noexcept {
    return handled(abi);
}

}  // namespace support
