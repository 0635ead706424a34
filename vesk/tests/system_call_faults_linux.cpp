// The calls of system_call_faults.hpp, defined in the test executable so that they come before
// the C library's in the dynamic linker's lookup; each reaches the C library's own through
// dlsym(RTLD_NEXT).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "system_call_faults.hpp"

namespace vesk::testing::faults {
namespace {

struct Fault {
    std::string suffix;
    int error = 0;
    int times = 0;
    int skip = 0;
    bool every_other = false;
    int seen = 0;  ///< calls matched since the skipped ones, for every_other
};

struct Shortening {
    std::string suffix;
    std::size_t bytes = 0;
};

/// What stop_after armed.
struct Stop {
    std::string suffix;
    std::size_t left = 0;  ///< bytes still allowed
    int error = 0;         ///< of every call once none are left; 0: such a call returns 0
    int zero_returns = 0;  ///< calls that returned 0 so far
};

/// How many times a stopped call returns 0 before it fails with EIO instead: a caller that took
/// a 0 for progress would call again forever, and its test is to fail, not to hang.
constexpr int k_most_zero_returns = 100;

struct Hook {
    std::string suffix;
    std::function<void()> action;
};

/// What is armed for one call.
struct Arming {
    std::optional<Fault> fault;
    std::optional<Shortening> shortening;
    std::optional<Stop> stop;
    std::function<void()> at_stop;  ///< runs where `stop` applies, once its bytes are spent
    std::optional<Hook> before;
    std::optional<Hook> after;
    int injected = 0;
};

struct State {
    std::mutex mutex;
    std::array<Arming, static_cast<std::size_t>(Call::count)> calls;
    std::vector<std::string> synced;

    Arming& operator[](Call call) { return calls[static_cast<std::size_t>(call)]; }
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

/// The file one call acts on: a descriptor or a path. The descriptor's path is looked up only
/// when something armed asks for it, and then once, so that an unarmed call costs nothing.
class Subject {
  public:
    static Subject of(int fd) { return Subject(fd, nullptr); }
    static Subject at(const char* path) { return Subject(-1, path); }

    const std::string& path() {
        if (!m_path) {
            m_path = m_given != nullptr ? std::string(m_given) : path_of(m_fd);
        }
        return *m_path;
    }
    bool ends_with(const std::string& suffix) {
        const std::string& p = path();
        return p.size() >= suffix.size() &&
               p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

  private:
    Subject(int fd, const char* given) : m_fd(fd), m_given(given) {}

    int m_fd;
    const char* m_given;
    std::optional<std::string> m_path;
};

/// Whether this call is to fail with the armed fault; sets errno when it is.
bool fails(Call call, Subject& subject) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Arming& arming = s[call];
    auto& fault = arming.fault;
    if (!fault || fault->times == 0 || !subject.ends_with(fault->suffix)) {
        return false;
    }
    if (fault->skip > 0) {
        --fault->skip;
        return false;
    }
    if (fault->every_other && fault->seen++ % 2 != 0) {
        return false;
    }
    --fault->times;
    ++arming.injected;
    errno = fault->error;
    return true;
}

/// What this call returns when the armed stop ends it: -1 with errno set, or 0; nullopt when
/// the call goes through.
std::optional<ssize_t> stopped(Call call, Subject& subject) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Arming& arming = s[call];
    auto& stop = arming.stop;
    if (!stop || stop->left > 0 || !subject.ends_with(stop->suffix)) {
        return std::nullopt;
    }
    ++arming.injected;
    if (stop->error == 0 && ++stop->zero_returns <= k_most_zero_returns) {
        return 0;
    }
    errno = stop->error == 0 ? EIO : stop->error;
    return -1;
}

/// How many of `size` bytes this call transfers.
std::size_t allowed(Call call, Subject& subject, std::size_t size) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    const Arming& arming = s[call];
    if (arming.shortening && subject.ends_with(arming.shortening->suffix)) {
        size = std::min(size, arming.shortening->bytes);
    }
    if (arming.stop && subject.ends_with(arming.stop->suffix)) {
        size = std::min(size, arming.stop->left);
    }
    return size;
}

/// Counts the bytes this call transferred (`result`, when it did not fail) against the stop.
void spend(Call call, Subject& subject, ssize_t result) {
    if (result <= 0) {
        return;
    }
    State& s = state();
    const std::lock_guard lock(s.mutex);
    auto& stop = s[call].stop;
    if (stop && subject.ends_with(stop->suffix)) {
        stop->left -= std::min(stop->left, static_cast<std::size_t>(result));
    }
}

/// Takes at_stop's action out of the table (it runs once) when the stop applies to this call
/// and its bytes are spent; empty otherwise.
std::function<void()> take_at_stop(Call call, Subject& subject) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Arming& arming = s[call];
    if (!arming.at_stop || !arming.stop || arming.stop->left > 0 ||
        !subject.ends_with(arming.stop->suffix)) {
        return {};
    }
    return std::exchange(arming.at_stop, {});
}

/// Takes the hook armed for this call out of the table (it runs once); empty when there is none.
std::function<void()> take(std::optional<Hook> Arming::*when, Call call, Subject& subject) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    auto& hook = s[call].*when;
    if (!hook || !subject.ends_with(hook->suffix)) {
        return {};
    }
    std::function<void()> action = std::move(hook->action);
    hook.reset();
    return action;
}

/// Runs `action`, if there is one, with errno kept as the call left it. Outside the lock: an
/// action may make calls that come through here again.
void run(const std::function<void()>& action) {
    if (action) {
        const int saved = errno;
        action();
        errno = saved;
    }
}

/// Runs the hooks around `next()`, which is the call itself, failed instead when a fault hits.
template <typename Result, typename Next>
Result around(Call call, Subject& subject, Next&& next) {
    run(take(&Arming::before, call, subject));
    const Result result = next();
    run(take(&Arming::after, call, subject));
    return result;
}

/// A call that changes no bytes: it goes through or fails.
template <typename Next>
int plain(Call call, Subject subject, Next&& next) {
    return around<int>(call, subject, [&] { return fails(call, subject) ? -1 : next(); });
}

/// A call that transfers `size` bytes or fewer: `next(bytes)` makes it with the bytes allowed.
template <typename Next>
ssize_t transfer(Call call, Subject subject, std::size_t size, Next&& next) {
    return around<ssize_t>(call, subject, [&] {
        if (fails(call, subject)) {
            return ssize_t{-1};
        }
        run(take_at_stop(call, subject));  // a stop after no bytes comes before the first call
        if (const auto ended = stopped(call, subject)) {
            return *ended;
        }
        const ssize_t result = next(allowed(call, subject, size));
        spend(call, subject, result);
        run(take_at_stop(call, subject));
        return result;
    });
}

void record_sync(Subject& subject) {
    const std::string path = subject.path();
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

/// fsync or fdatasync (`next`), recording the descriptor's path when it succeeds.
template <typename Next>
int sync(Call call, int fd, Next&& next) {
    Subject subject = Subject::of(fd);
    const int rc = plain(call, subject, [&] { return next(fd); });
    if (rc == 0) {
        record_sync(subject);
    }
    return rc;
}

}  // namespace

void arm(Call call, std::string suffix, int error, int times, int skip) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s[call].fault = Fault{std::move(suffix), error, times, skip};
}

void arm_every_other(Call call, std::string suffix, int error, int times) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s[call].fault = Fault{std::move(suffix), error, times, 0, true};
}

void shorten(Call call, std::string suffix, std::size_t bytes) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s[call].shortening = Shortening{std::move(suffix), bytes};
}

void stop_after(Call call, std::string suffix, std::size_t bytes, int error) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s[call].stop = Stop{std::move(suffix), bytes, error};
}

void at_stop(Call call, std::function<void()> action) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s[call].at_stop = std::move(action);
}

void before_next(Call call, std::string suffix, std::function<void()> action) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s[call].before = Hook{std::move(suffix), std::move(action)};
}

void after_next(Call call, std::string suffix, std::function<void()> action) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s[call].after = Hook{std::move(suffix), std::move(action)};
}

int injected(Call call) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s[call].injected;
}

void reset() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    s.calls.fill(Arming{});
    s.synced.clear();
}

std::vector<std::string> synced() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return s.synced;
}

}  // namespace vesk::testing::faults

using vesk::testing::faults::Call;
using vesk::testing::faults::plain;
using vesk::testing::faults::real;
using vesk::testing::faults::Subject;
using vesk::testing::faults::transfer;

extern "C" {

int fstat(int fd, struct stat* st) {
    static auto* const next = real<int(int, struct stat*)>("fstat");
    return plain(Call::fstat, Subject::of(fd), [&] { return next(fd, st); });
}

int lstat(const char* path, struct stat* st) {
    static auto* const next = real<int(const char*, struct stat*)>("lstat");
    return plain(Call::lstat, Subject::at(path), [&] { return next(path, st); });
}

ssize_t read(int fd, void* buffer, size_t size) {
    static auto* const next = real<ssize_t(int, void*, size_t)>("read");
    return transfer(Call::read, Subject::of(fd), size,
                    [&](std::size_t bytes) { return next(fd, buffer, bytes); });
}

int fdatasync(int fd) {
    static auto* const next = real<int(int)>("fdatasync");
    return vesk::testing::faults::sync(Call::fdatasync, fd, next);
}

int fsync(int fd) {
    static auto* const next = real<int(int)>("fsync");
    return vesk::testing::faults::sync(Call::fsync, fd, next);
}

int ftruncate(int fd, off_t length) {
    static auto* const next = real<int(int, off_t)>("ftruncate");
    return plain(Call::ftruncate, Subject::of(fd), [&] { return next(fd, length); });
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static auto* const next = real<ssize_t(int, void*, size_t, off_t)>("pread");
    return transfer(Call::pread, Subject::of(fd), size,
                    [&](std::size_t bytes) { return next(fd, buffer, bytes, offset); });
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    static auto* const next = real<ssize_t(int, const void*, size_t, off_t)>("pwrite");
    return transfer(Call::pwrite, Subject::of(fd), size,
                    [&](std::size_t bytes) { return next(fd, buffer, bytes, offset); });
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static auto* const next = real<ssize_t(int, const void*, size_t)>("write");
    return transfer(Call::write, Subject::of(fd), size,
                    [&](std::size_t bytes) { return next(fd, buffer, bytes); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    static auto* const next = real<int(int, int, off_t, off_t)>("fallocate");
    return plain(Call::fallocate, Subject::of(fd), [&] { return next(fd, mode, offset, length); });
}

int flock(int fd, int operation) {
    static auto* const next = real<int(int, int)>("flock");
    return plain(Call::flock, Subject::of(fd), [&] { return next(fd, operation); });
}

// open takes a mode only when it may create a file; it is passed on only then.
int open(const char* path, int flags, ...) {
    static auto* const next = real<int(const char*, int, ...)>("open");
    mode_t mode = 0;
    const bool takes_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (takes_mode) {
        std::va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return plain(Call::open, Subject::at(path),
                 [&] { return takes_mode ? next(path, flags, mode) : next(path, flags); });
}

}  // extern "C"
