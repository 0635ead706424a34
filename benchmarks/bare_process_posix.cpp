/*
 * Starts child processes with posix_spawn and reaps them with waitpid. bare_spawn turns a request
 * into file actions, an argv array and, when there are overrides, an environment array, then hands
 * the new pid to a BareChild. After that either wait collects the child's status or the destructor
 * kills and reaps it; a positive m_pid marks a child still to be reaped.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "bare_process.hpp"
#include "spawn_chdir.hpp"

extern char** environ;

namespace bench {
namespace {

/// posix_spawn_file_actions_t with its destroy call tied to scope.
class FileActions {
  public:
    FileActions() { check(::posix_spawn_file_actions_init(&m_actions), "file actions"); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

    // The posix_spawn family returns its error number instead of setting errno, so the result
    // itself is passed in.
    static void check(int error, const char* what) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), what);
        }
    }

  private:
    posix_spawn_file_actions_t m_actions;
};

// An override replaces the first entry of the same name in place, else it is appended; of two
// overrides with one name the later wins.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    for (const std::string& line : overrides) {
        const std::string_view name(line.data(), line.find('='));
        // For "PATH=/x" the name is "PATH": "PATH=/bin" matches, "PATHEXT=a" does not, since its
        // character 4 is 'E'.
        const auto same_name = [name](const std::string& existing) {
            return existing.size() > name.size() && existing.starts_with(name) &&
                   existing[name.size()] == '=';
        };
        if (auto it = std::find_if(result.begin(), result.end(), same_name); it != result.end()) {
            *it = line;
        } else {
            result.push_back(line);
        }
    }
    return result;
}

// The pointers borrow the strings' storage, so `texts` must stay alive and unchanged while they
// are used.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

BareChild::BareChild(BareChild&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}

BareChild::~BareChild() {
    // This test also keeps -1 from kill, where it would mean every process we may signal.
    if (m_pid > 0) {
        // A benchmark that threw before waiting: nobody wants this child's result any more.
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int BareChild::wait() {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    // Once reaped, the pid may be reused, so the destructor must no longer signal it.
    m_pid = -1;
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

BareChild bare_spawn(const BareSpawnRequest& request) {
    FileActions actions;
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
    // The duplicate made by dup2 is not close-on-exec, so a source opened with O_CLOEXEC still
    // reaches the child.
    for (int i = 0; i < 3; ++i) {
        if (sources[i] >= 0) {
            FileActions::check(
                ::posix_spawn_file_actions_adddup2(actions.get(), sources[i], targets[i]),
                "dup2 action");
        }
    }
    if (request.working_dir) {
        add_chdir_action(*actions.get(), *request.working_dir);
    }

    std::vector<std::string> argv_text{request.program.string()};
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv = pointers_to(argv_text);
    // Declared out here because env points into these strings until the spawn.
    std::vector<std::string> env_text;
    std::vector<char*> env;
    if (!request.env_overrides.empty()) {
        env_text = merged_environment(request.env_overrides);
        env = pointers_to(env_text);
    }

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, request.program.c_str(), actions.get(), nullptr,
                                    argv.data(), env.empty() ? environ : env.data());
    if (error != 0) {
        throw std::system_error(error, std::generic_category(),
                                "cannot start '" + request.program.string() + "'");
    }
    return BareChild(pid);
}

DevNull::DevNull() : m_fd(::open("/dev/null", O_RDWR | O_CLOEXEC)) {
    if (m_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open /dev/null");
    }
}

DevNull::~DevNull() {
    // Nothing was written through it that could be lost; a failed close changes no result.
    (void)::close(m_fd);
}

}  // namespace bench
