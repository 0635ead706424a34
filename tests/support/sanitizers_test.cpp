// Whether the build says it runs under a sanitizer that keeps memory of its own, checked against
// the process itself: such a sanitizer's runtime is loaded into every program it builds.

#include "sanitizers.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Sanitizers, TheFlagSaysWhetherAnAddressOrThreadSanitizerRuntimeIsInThisProcess) {
    const bool loaded = ::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
                        ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
    // Where it wrongly says yes, the memory bounds of the fault table and the hostile products
    // are never checked; where it wrongly says no, they fail under the sanitizer's own memory.
    EXPECT_EQ(fault_table::k_memory_sanitizer, loaded);
}

}  // namespace
}  // namespace support
