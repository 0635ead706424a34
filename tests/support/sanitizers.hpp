#pragma once

// Whether this program is built with a sanitizer that keeps memory of its own (the address
// sanitizer's shadow and quarantine, the thread sanitizer's shadow and history), which changes
// what memory bounds and address-space limits mean. The suite and the fake are built with the
// same flags as the tests that run them.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAULT_TABLE_MEMORY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAULT_TABLE_MEMORY_SANITIZER 1
#endif
#endif

namespace fault_table {

#ifdef FAULT_TABLE_MEMORY_SANITIZER
inline constexpr bool k_memory_sanitizer = true;
#else
inline constexpr bool k_memory_sanitizer = false;
#endif

}  // namespace fault_table
