// Stand-in until Landlock is wired in: the kernel's confinement is reported as absent.
#include "write_confinement.hpp"

namespace support {

std::optional<WriteConfinement> WriteConfinement::build(
    const std::vector<std::filesystem::path>&) {
    return std::nullopt;
}

int WriteConfinement::restrict_self() const noexcept {
    return 0;
}

int landlock_abi() noexcept {
    return 0;
}

}  // namespace support
