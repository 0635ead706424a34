#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace support {

/// The steps of entering a HostView, in their order, for a report of the one that failed.
enum class HostViewStep : int {
    none = 0,
    private_mounts,  // nothing mounted in the view propagates back to the host
    bind_writable,   // each writable directory becomes a mount of its own
    read_only,       // the whole tree read-only
    writable_again,  // the writable directories writable again
    own_dev,         // a /dev of its own
    own_proc,        // a /proc of its PID namespace
};

/// The name of a step, for messages: "make the host's mounts private", ...
[[nodiscard]] const char* host_view_step_name(HostViewStep step) noexcept;

/// What a product sees of the host's file systems in a mount namespace of its own: every mount
/// read-only (content, mode, owner, times, attributes) but the writable directories; a /dev of
/// its own that holds only null, zero, full, random and urandom (the host's devices, bound) and
/// the links to its descriptors; a /proc of its own PID namespace. Nothing is hidden: whatever was
/// readable or executable stays so where it was. Prepared in the parent, which may be
/// multi-threaded; entered by the product's process after the clone, with only
/// async-signal-safe calls and no allocation, while it still holds its capabilities in its user
/// namespace.
class HostView {
  public:
    explicit HostView(const std::vector<std::filesystem::path>& writable_dirs);

    /// Enters the view in the calling process's mount namespace. `own_proc`: mount a /proc of
    /// the caller's PID namespace (the last step). Gives 0, or the errno of the step that failed
    /// with the step in `failed`.
    [[nodiscard]] int enter(bool own_proc, HostViewStep& failed) const noexcept;

  private:
    std::vector<std::string> m_writable_dirs;
};

}  // namespace support
