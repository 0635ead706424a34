// How often a spool syncs: with synchronous=NORMAL in WAL mode a committed event is kept across
// a crash of the process without a sync of its own; only a checkpoint syncs. Counted through the
// injected system calls, which see SQLite's syncs as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "spool.hpp"
#include "system_call_faults.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

TEST(SpoolSyncs, RecordingAnEventDoesNotSyncTheLog) {
    const testing::faults::Armed armed;
    const testing::TempDir dir;
    const auto path = std::filesystem::canonical(dir.path()) / "spool.db";
    Spool spool = Spool::open(path, SpoolOpenMode::create_if_missing);
    testing::faults::reset();
    for (int i = 0; i < 5; ++i) {
        spool.record_once("file_drop", "body", "key " + std::to_string(i));
    }
    const auto synced = testing::faults::synced();
    EXPECT_EQ(std::count(synced.begin(), synced.end(), path.string() + "-wal"), 0)
        << "the log was synced at a commit";
}

}  // namespace
}  // namespace vesk
