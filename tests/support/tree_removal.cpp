// What the removal of a tree does alike on every platform.

#include "tree_removal.hpp"

namespace support {

namespace fs = std::filesystem;

std::vector<std::string> remove_pinned_tree(const PinnedDir& pinned, const fs::path& dir) noexcept {
    // The largest budget makes deadline_after() return the clock's last moment, so `stopped` stays
    // false and only the list matters.
    return remove_pinned_tree_within(pinned, dir, std::chrono::milliseconds::max()).left;
}

std::string duration_text(std::chrono::milliseconds duration) {
    // Zero leaves no remainder and reads "0 s"; 1500 leaves 500 and stays "1500 ms".
    if (duration.count() % 1000 == 0) {
        return std::to_string(duration.count() / 1000) + " s";
    }
    return std::to_string(duration.count()) + " ms";
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds budget) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // Compared in milliseconds with the room left, because adding a huge budget to `now` would
    // overflow the clock's finer ticks.
    if (budget >=
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
        return Clock::time_point::max();
    }
    return now + budget;
}

}  // namespace support
