#pragma once

// Makes the calls that need a new descriptor fail, the one way a test can: by lowering this
// process's limit of open descriptors.

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace vesk::testing {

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
