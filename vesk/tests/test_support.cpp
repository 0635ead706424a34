#include "test_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "test_constants.hpp"

extern char** environ;

namespace vesk::testing {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A leftover temporary directory is harmless; never throw from a destructor.
    std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void shift_mtime(const std::filesystem::path& path, std::chrono::seconds offset) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec + offset.count(), now.tv_nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("utimensat");
    }
}

std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            fail("lstat");
        }
        std::string facts = fmt::format("mode={:o} size={} mtime={}.{:09}", st.st_mode, st.st_size,
                                        st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            facts += " content=" + read_file(it->path());
        } else if (S_ISLNK(st.st_mode)) {
            facts += " target=" + std::filesystem::read_symlink(it->path()).string();
        }
        entries[std::filesystem::relative(it->path(), root).string()] = facts;
    }
    return entries;
}

std::vector<std::string> pending_bodies(const std::filesystem::path& db) {
    std::vector<std::string> bodies;
    if (!std::filesystem::exists(db)) {
        return bodies;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + db.string());
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1,
                           &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("cannot query spool: ") + sqlite3_errmsg(raw));
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> query(stmt, sqlite3_finalize);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        bodies.emplace_back(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    return bodies;
}

EnvChanges sandbox_env(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"USERPROFILE", home.string()},
            {"ZOR_HOME", sandbox_data(home).data.string()},
            {"ZOR_TRAMPOLINE_GUARD", "1"}};
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv_in,
                           const std::filesystem::path& cwd, const EnvChanges& env) {
    std::vector<std::string> argv_text = argv_in;
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::set<std::string> replaced;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) {
        replaced.insert(name);
        if (!value.empty()) {
            env_text.push_back(name + "=" + value);
        }
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (replaced.count(entry.substr(0, entry.find('='))) == 0) {
            env_text.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    Fd out_read(out_pipe[0]);
    Fd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    Fd err_read(err_pipe[0]);
    Fd err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = ::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        fail("posix_spawn");
    }
    m_out = std::move(out_read);
    m_err = std::move(err_read);
    m_pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    if (!m_pidfd.valid()) {
        reap(true);
        fail("pidfd_open");
    }
}

ChildProcess::~ChildProcess() {
    if (!m_exited && m_pid > 0) {
        reap(true);
    }
}

void ChildProcess::reap(bool kill_first) {
    if (kill_first) {
        ::kill(m_pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_exited = true;
    m_result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status)
                                           : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool ChildProcess::pump(std::chrono::milliseconds wait) {
    struct pollfd fds[3] = {
        {m_out.get(), POLLIN, 0}, {m_err.get(), POLLIN, 0}, {m_pidfd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
        fail("poll");
    }
    Fd* pipes[2] = {&m_out, &m_err};
    std::string* sinks[2] = {&m_result.out, &m_result.err};
    for (int i = 0; i < 2; ++i) {
        if (pipes[i]->valid() && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t got = ::read(pipes[i]->get(), buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                pipes[i]->reset();
            }
        }
    }
    return (fds[2].revents & POLLIN) != 0;
}

bool ChildProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds limit) {
    return wait_for_output(
        [text](const ChildResult& so_far) { return so_far.out.find(text) != std::string::npos; },
        limit);
}

bool ChildProcess::wait_for_output(const std::function<bool(const ChildResult& so_far)>& seen,
                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!seen(m_result)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (!m_out.valid() && !m_err.valid())) {
            return false;
        }
        pump(left);
    }
    return true;
}

ChildResult ChildProcess::finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    while (!exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_result.timed_out = true;
            reap(true);
            return m_result;
        }
        exited = pump(left);
    }
    // The child has exited: collect what is left in the pipes (nobody else holds their write
    // ends, so they reach end of file).
    while ((m_out.valid() || m_err.valid()) && std::chrono::steady_clock::now() < deadline) {
        pump(std::chrono::milliseconds(100));
    }
    reap(false);
    return m_result;
}

std::vector<std::string> vesk_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VESK_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ChildResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                        const EnvChanges& env) {
    ChildProcess child(argv, cwd, env);
    return child.finish(k_safety_net);
}

ChildResult run_vesk(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const EnvChanges& env) {
    return run_program(vesk_argv(args), cwd, env);
}

}  // namespace vesk::testing
