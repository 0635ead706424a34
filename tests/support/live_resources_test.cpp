#include "live_resources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace support {
namespace {

// Ids no process of the test has: the registry only stores numbers, and the interrupt's clean-up
// is not installed in this program, so nothing acts on them.
constexpr pid_t k_leader = 999'901;
constexpr pid_t k_init = 999'902;

bool lists(const std::vector<pid_t>& ids, pid_t id) {
    return std::count(ids.begin(), ids.end(), id) > 0;
}

// The orphan sweep kills every child of ours that is no run's own: a run's group leader and a
// namespace's init must count as a run's child while registered, and stop counting when their
// run has reaped them, or the sweep would leave a reused id alone.
TEST(LiveResources, ARunsChildrenCountAsItsOwnUntilTheirRunRemovesThem) {
    {
        const live_resources::Lock held = live_resources::lock();
        EXPECT_FALSE(live_resources::is_run_child(held, k_leader));
        live_resources::add_process_group(held, k_leader);
        live_resources::add_namespace_init(held, k_init);
        EXPECT_TRUE(live_resources::is_run_child(held, k_leader));
        EXPECT_TRUE(live_resources::is_run_child(held, k_init));
        EXPECT_TRUE(live_resources::is_process_group(held, k_leader));
        EXPECT_FALSE(live_resources::is_process_group(held, k_init));
        EXPECT_TRUE(lists(live_resources::process_groups(held), k_leader));
        EXPECT_TRUE(lists(live_resources::namespace_inits(held), k_init));
        EXPECT_FALSE(lists(live_resources::process_groups(held), k_init));
    }
    live_resources::remove_process_group(k_leader);
    live_resources::remove_namespace_init(k_init);
    const live_resources::Lock held = live_resources::lock();
    EXPECT_FALSE(live_resources::is_run_child(held, k_leader));
    EXPECT_FALSE(live_resources::is_run_child(held, k_init));
    EXPECT_FALSE(lists(live_resources::process_groups(held), k_leader));
    EXPECT_FALSE(lists(live_resources::namespace_inits(held), k_init));
}

// A new child may be given the id of one that has just ended, before the old one's run has
// unregistered it: the old run's removal must leave the new entry.
TEST(LiveResources, AnIdTakenAgainStaysRegisteredUntilItsSecondOwnerRemovesIt) {
    {
        const live_resources::Lock held = live_resources::lock();
        live_resources::add_process_group(held, k_leader);
        live_resources::add_process_group(held, k_leader);
        live_resources::add_namespace_init(held, k_init);
        live_resources::add_namespace_init(held, k_init);
    }
    live_resources::remove_process_group(k_leader);
    live_resources::remove_namespace_init(k_init);
    {
        const live_resources::Lock held = live_resources::lock();
        EXPECT_TRUE(live_resources::is_process_group(held, k_leader));
        EXPECT_TRUE(live_resources::is_run_child(held, k_init));
    }
    live_resources::remove_process_group(k_leader);
    live_resources::remove_namespace_init(k_init);
    const live_resources::Lock held = live_resources::lock();
    EXPECT_FALSE(live_resources::is_process_group(held, k_leader));
    EXPECT_FALSE(live_resources::is_run_child(held, k_init));
}

TEST(LiveResources, ATemporaryDirectoryIsListedUntilRemovedAndOnceForEachOwner) {
    const std::filesystem::path dir = "/nonexistent/live-resources-test";
    const PinnedDir pinned{-1, 0, 0, 0};
    const auto listed = [&dir](const live_resources::Lock& held) {
        const auto dirs = live_resources::temp_dirs(held);
        return std::count_if(dirs.begin(), dirs.end(),
                             [&dir](const auto& entry) { return entry.first == dir; });
    };
    const live_resources::Lock held = live_resources::lock();
    live_resources::add_temp_dir(held, dir, pinned);
    live_resources::add_temp_dir(held, dir, pinned);
    EXPECT_EQ(listed(held), 2);
    live_resources::remove_temp_dir(held, dir);
    EXPECT_EQ(listed(held), 1);
    live_resources::remove_temp_dir(held, dir);
    EXPECT_EQ(listed(held), 0);
    live_resources::remove_temp_dir(held, dir);  // nothing left to remove: no error
    EXPECT_EQ(listed(held), 0);
}

}  // namespace
}  // namespace support
