#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.hpp"
#include "writable_dirs.hpp"

namespace support {

/// A Landlock rule set that lets a process write only beneath the given directories and to the
/// usual character devices (/dev/null, /dev/zero, /dev/full; never the terminal, /dev/tty), and
/// as far as the kernel's ABI reaches, shuts what lies around writing: TCP, device ioctls but on
/// those devices, signals and abstract Unix sockets out of its own domain, and path Unix sockets
/// but beneath the directories. Reading and executing stay free. Built in the parent, applied by
/// the child between fork and exec. Move-only.
class WriteConfinement {
  public:
    /// Builds the rule set for `writable_dirs` and for each of extra_writable_dirs() (each must
    /// exist). None when the kernel offers no Landlock, or the test-only switch turns it off
    /// (containment.hpp). Throws std::system_error when the kernel offers it but a rule cannot be
    /// built (a directory that does not exist, naming it), or when extra_writable_dirs() refuses
    /// its setting.
    static std::optional<WriteConfinement> build(
        const std::vector<std::filesystem::path>& writable_dirs);

    /// Confines the calling thread and everything it starts later: sets PR_SET_NO_NEW_PRIVS and
    /// restricts itself to the rule set. Async-signal-safe, for the child between fork and exec.
    /// Gives 0, or the errno of the call that failed.
    [[nodiscard]] int restrict_self() const noexcept;

    /// The rule set's descriptor, which a process between fork and exec must keep open until
    /// restrict_self() (it is close-on-exec).
    [[nodiscard]] int descriptor() const noexcept { return m_ruleset.get(); }

    /// The Landlock ABI version the rule set was built for.
    [[nodiscard]] int abi() const noexcept { return m_abi; }

  private:
    WriteConfinement(UniqueFd ruleset, int abi) noexcept
        : m_ruleset(std::move(ruleset)), m_abi(abi) {}

    UniqueFd m_ruleset;
    int m_abi = 0;
};

/// The file-system rights a rule set built for Landlock ABI `abi` handles: every right that
/// changes the file system as that ABI knows them (linking or renaming into another directory
/// from ABI 2, truncating from ABI 3), none that only reads or executes.
[[nodiscard]] std::uint64_t landlock_write_rights(int abi) noexcept;

/// What a rule set built for one Landlock ABI handles, field by field as the kernel's rule-set
/// attributes hold them: each refused unless a rule allows it. Zero where the ABI lacks the field.
struct LandlockHandled {
    std::uint64_t fs = 0;      // file-system rights
    std::uint64_t net = 0;     // TCP rights, from ABI 4
    std::uint64_t scoped = 0;  // scopes, from ABI 6
    bool operator==(const LandlockHandled&) const = default;
};

/// Everything a rule set built for Landlock ABI `abi` handles: the write rights of
/// landlock_write_rights, and as the ABI offers them TCP binding and connecting (4), device
/// ioctls (5), the signal and abstract Unix socket scopes (6) and connecting to path Unix
/// sockets (9). Only what that ABI knows: an older kernel refuses a rule set naming more.
[[nodiscard]] LandlockHandled landlock_handled(int abi) noexcept;

/// What Landlock at ABI `abi` leaves open to a confined process, as the suite names it, e.g.
/// "TCP, device ioctls, signals, abstract and path Unix sockets" for ABI 1 to 3; empty from
/// ABI 9, which confines them all.
[[nodiscard]] std::string landlock_open_channels(int abi);

/// The highest Landlock ABI version the kernel offers, 0 when none (before Linux 5.13, disabled at
/// boot, or turned off by the test-only switch). Probed once.
[[nodiscard]] int landlock_abi() noexcept;

}  // namespace support
