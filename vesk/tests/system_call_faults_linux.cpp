// The calls of system_call_faults.hpp, defined in the test executable so that they come before
// the C library's in the dynamic linker's lookup; each reaches the C library's own through
// dlsym(RTLD_NEXT).

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "system_call_faults.hpp"

namespace vesk::testing::faults {
namespace {

struct Fault {
    std::string suffix;
    int error = 0;
    int times = 0;
    int skip = 0;
};

struct Shortening {
    std::string suffix;
    std::size_t bytes = 0;
};

struct State {
    std::mutex mutex;
    std::array<std::optional<Fault>, 7> faults;
    std::array<std::optional<Shortening>, 7> shortenings;
    std::vector<std::string> synced;
};

State& state() {
    static State s;
    return s;
}

std::string path_of(int fd) {
    std::array<char, PATH_MAX> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

bool ends_with(const std::string& path, const std::string& suffix) {
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Whether this call of `call` on `fd` is to fail; sets errno when it is.
bool should_fail(Call call, int fd) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    auto& fault = s.faults[static_cast<std::size_t>(call)];
    if (!fault || fault->times == 0 || !ends_with(path_of(fd), fault->suffix)) {
        return false;
    }
    if (fault->skip > 0) {
        --fault->skip;
        return false;
    }
    --fault->times;
    errno = fault->error;
    return true;
}

/// How many of `size` bytes this call of `call` on `fd` transfers.
std::size_t allowed(Call call, int fd, std::size_t size) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const auto& shortening = s.shortenings[static_cast<std::size_t>(call)];
    if (!shortening || !ends_with(path_of(fd), shortening->suffix)) {
        return size;
    }
    return std::min(size, shortening->bytes);
}

void record_sync(int fd) {
    const std::string path = path_of(fd);
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.synced.push_back(path);
}

/// The C library's definition of `name`.
template <typename Function>
Function* real(const char* name) {
    void* symbol = ::dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::abort();  // no C library call to pass through to: nothing in these tests can run
    }
    return reinterpret_cast<Function*>(symbol);
}

}  // namespace

void arm(Call call, std::string suffix, int error, int times, int skip) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.faults[static_cast<std::size_t>(call)] = Fault{std::move(suffix), error, times, skip};
}

void shorten(Call call, std::string suffix, std::size_t bytes) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.shortenings[static_cast<std::size_t>(call)] = Shortening{std::move(suffix), bytes};
}

void reset() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.faults.fill(std::nullopt);
    s.shortenings.fill(std::nullopt);
    s.synced.clear();
}

std::vector<std::string> synced() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.synced;
}

}  // namespace vesk::testing::faults

using vesk::testing::faults::Call;
using vesk::testing::faults::should_fail;

extern "C" {

int fstat(int fd, struct stat* st) {
    static auto* const next = vesk::testing::faults::real<int(int, struct stat*)>("fstat");
    return should_fail(Call::fstat, fd) ? -1 : next(fd, st);
}

int fdatasync(int fd) {
    static auto* const next = vesk::testing::faults::real<int(int)>("fdatasync");
    if (should_fail(Call::fdatasync, fd)) {
        return -1;
    }
    const int rc = next(fd);
    if (rc == 0) {
        vesk::testing::faults::record_sync(fd);
    }
    return rc;
}

int fsync(int fd) {
    static auto* const next = vesk::testing::faults::real<int(int)>("fsync");
    if (should_fail(Call::fsync, fd)) {
        return -1;
    }
    const int rc = next(fd);
    if (rc == 0) {
        vesk::testing::faults::record_sync(fd);
    }
    return rc;
}

int ftruncate(int fd, off_t length) {
    static auto* const next = vesk::testing::faults::real<int(int, off_t)>("ftruncate");
    return should_fail(Call::ftruncate, fd) ? -1 : next(fd, length);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static auto* const next =
        vesk::testing::faults::real<ssize_t(int, void*, size_t, off_t)>("pread");
    return should_fail(Call::pread, fd)
               ? -1
               : next(fd, buffer, vesk::testing::faults::allowed(Call::pread, fd, size), offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    static auto* const next =
        vesk::testing::faults::real<ssize_t(int, const void*, size_t, off_t)>("pwrite");
    return should_fail(Call::pwrite, fd)
               ? -1
               : next(fd, buffer, vesk::testing::faults::allowed(Call::pwrite, fd, size), offset);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static auto* const next = vesk::testing::faults::real<int(int, int, off_t, off_t)>("fallocate");
    return should_fail(Call::fallocate, fd) ? -1 : next(fd, mode, offset, length);
}

}  // extern "C"
