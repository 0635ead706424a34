// What a temporary directory's owner does alike on every platform: moving, removing, keeping it.

#include "temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "live_resources.hpp"
#include "text.hpp"

namespace support {

namespace fs = std::filesystem;

TempDir::TempDir(TempDir&& other) noexcept
    : m_path(std::exchange(other.m_path, {})),
      m_pinned(std::move(other.m_pinned)),
      m_where(other.m_where) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
        m_pinned = std::move(other.m_pinned);
        m_where = other.m_where;
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

RemovalReport TempDir::remove_within(RemovalBounds bounds) noexcept {
    if (m_path.empty()) {
        return {};
    }
    // Locked throughout, so that an interrupt's clean-up never removes the same tree at the
    // same time; it waits for this removal and then finds the directory unregistered.
    const live_resources::Lock held = live_resources::lock();
    RemovalReport report = remove_and_report(m_where, m_path, bounds);
    live_resources::remove_temp_dir(held, m_path);
    m_pinned.reset();
    m_path.clear();
    return report;
}

fs::path TempDir::keep() noexcept {
    if (m_path.empty()) {
        return {};
    }
    // Unregistered under the lock, so an interrupt's clean-up either removed the directory
    // before (and we are ending) or never sees it.
    const live_resources::Lock held = live_resources::lock();
    live_resources::remove_temp_dir(held, m_path);
    m_pinned.reset();
    return std::exchange(m_path, {});
}

std::unique_lock<std::mutex> hold_temp_dirs() {
    return live_resources::lock();
}

RemovalReport remove_and_report(const PinnedDir& pinned, const fs::path& dir,
                                RemovalBounds bounds) noexcept {
    // A destructor must not throw; what cannot be removed is for the owner to judge (a case
    // fails on it), but it is never left silently.
    const auto started = std::chrono::steady_clock::now();
    BoundedRemoval removal = pinned.own_file_system
                                 ? remove_own_file_system(pinned, dir)
                                 : remove_pinned_tree_within(pinned, dir, bounds.budget);
    RemovalReport report;
    report.took = std::chrono::steady_clock::now() - started;
    report.removed = removal.removed;
    report.left = std::move(removal.left);
    for (const std::string& problem : report.left) {
        std::fprintf(stderr, "temporary directory clean-up: %s\n", problem.c_str());
    }
    if (removal.stopped || report.took >= bounds.slow) {
        try {
            const auto tenths =
                std::chrono::duration_cast<std::chrono::milliseconds>(report.took).count() / 100;
            report.slow_note = "removing " + quoted_single_line(dir.string()) + " took " +
                               std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
                               " s (" + std::to_string(report.removed) + " entries)";
            std::fprintf(stderr, "temporary directory clean-up: %s\n", report.slow_note.c_str());
        } catch (const std::exception&) {
            // Only allocation can fail here; the lines above named what was left.
        }
    }
    return report;
}

}  // namespace support
