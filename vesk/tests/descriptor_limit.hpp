#pragma once

// Makes the calls that need a new descriptor fail, the one way a test can: by lowering this
// process's limit of open descriptors.

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_TESTS_SANITIZED 1
#endif
#endif

namespace vesk::testing {

/// Whether a sanitizer's runtime runs in this process. It opens files of its own while it checks
/// (the undefined-behaviour sanitizer's type check reads /proc/self/maps), so in a process that
/// may open no descriptor it reports errors that are none; tests of NoNewDescriptors skip then.
#ifdef VESK_TESTS_SANITIZED
inline constexpr bool k_sanitized = true;
#else
inline constexpr bool k_sanitized = false;
#endif

/// Why a test that takes this process's descriptors away is skipped under the sanitizers.
inline constexpr const char* k_sanitized_skip_reason =
    "a sanitizer's runtime needs descriptors of its own while it checks";

/// While it lives, this process may open no new descriptor: open, inotify_init1 and the like
/// fail with EMFILE, and poll, which may not watch more descriptors than the limit, with EINVAL.
/// Descriptors already open keep working. The limit is put back when the object goes away.
class NoNewDescriptors {
  public:
    NoNewDescriptors() {
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) {
            throw std::system_error(errno, std::generic_category(), "getrlimit");
        }
        struct rlimit none = m_saved;
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) {
            throw std::system_error(errno, std::generic_category(), "setrlimit");
        }
    }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;
    // Raising the soft limit back up to the unchanged hard limit is always allowed.
    ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

  private:
    struct rlimit m_saved {};
};

}  // namespace vesk::testing
