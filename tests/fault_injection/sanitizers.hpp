#pragma once

// Whether this program is built with the address sanitizer, whose shadow memory and quarantine
// change what memory bounds and address-space limits mean. The suite and the fake are built with
// the same flags as the tests that run them.

#if defined(__SANITIZE_ADDRESS__)
#define FAULT_TABLE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULT_TABLE_ADDRESS_SANITIZER 1
#endif
#endif

namespace fault_table {

#ifdef FAULT_TABLE_ADDRESS_SANITIZER
inline constexpr bool k_address_sanitizer = true;
#else
inline constexpr bool k_address_sanitizer = false;
#endif

}  // namespace fault_table
