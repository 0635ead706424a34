// The Windows lock covers no byte of the file's content: Windows byte-range locks are mandatory,
// so a lock of the content would make every other reader's and writer's calls fail while an
// append runs. Another handle can lock the content's bytes at once while the append's lock is
// held (a lock conflict is what Windows, and Wine, refuse).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include "context_file.hpp"
#include "file_lock.hpp"
#include "scratch_files.hpp"

namespace vesk {
namespace {

TEST(FileLockWindows, TheContentStaysFreeWhileTheLockIsHeld) {
    const testing::TempDir dir;
    const auto path = dir.path() / "live_context.md";
    testing::write_file(path, "earlier\n");
    const auto open = [&] {
        return *ContextFile::open(path, "live context", ContextFile::Writes::appended,
                                  ContextFile::WhenMissing::skip);
    };
    const ContextFile holder = open();
    lock_exclusive(holder.native(), path);
    const ContextFile other = open();
    OVERLAPPED start{};
    EXPECT_NE(LockFileEx(other.native(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         1024, 0, &start),
              0)
        << "the content's first bytes are locked: error " << GetLastError();
}

}  // namespace
}  // namespace vesk
