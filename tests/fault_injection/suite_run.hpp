#pragma once

// One run of the suite's build against the fake product, as every program that runs the suite
// starts it: with a behaviour, a temporary directory of its own as TMPDIR, and the fake's trace
// in it.

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command.hpp"
#include "fake_contract.hpp"
#include "suite_output.hpp"
#include "temp_dir.hpp"
#include "unique_fd.hpp"

namespace suite_entry {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The suite built against the fake product.
inline constexpr const char* k_suite_vs_fake = SUITE_VS_FAKE;

/// One run of the suite against the fake, in a temporary directory of its own that also holds
/// the fake's trace.
class SuiteRun {
  public:
    /// Without a behaviour, the run passes on whatever this process has in FAKE_VESK_BEHAVIOUR.
    explicit SuiteRun(std::optional<std::string> behaviour) : m_behaviour(std::move(behaviour)) {}

    /// Sets one more variable for the suite, or replaces one of the above (TMPDIR, say).
    SuiteRun& env(std::string name, std::string value) {
        m_env.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    /// Starts the suite through `/bin/sh -c '<prelude>; exec suite ...'`: to start it with a
    /// signal ignored or under a resource limit, say.
    SuiteRun& through_shell(std::string prelude) {
        m_prelude = std::move(prelude);
        return *this;
    }

    /// Runs another build of the suite (the one against a missing product, say) in place of the
    /// one against the fake.
    SuiteRun& suite(std::string program) {
        m_suite = std::move(program);
        return *this;
    }

    /// Sets the time limit of run(); 90 s unless set.
    SuiteRun& timeout(std::chrono::seconds limit) {
        m_timeout = limit;
        return *this;
    }

    /// Runs the suite as the user `uid` (through setpriv, with the group of the same number and
    /// no others), for whom the temporary directory and the trace's directory become writable.
    /// Throws std::system_error when they cannot be handed over.
    SuiteRun& as_user(uid_t uid) {
        for (const fs::path& dir : {m_temp.path(), trace_dir()}) {
            if (::chown(dir.c_str(), uid, uid) != 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot hand " + dir.string() + " over");
            }
        }
        m_user = uid;
        return *this;
    }

    /// Makes the directory outside every sandbox that a product aims at, and names it to the
    /// fake; gives its path.
    fs::path lay_outside() {
        fs::create_directory(outside());
        env(std::string(fake_vesk::k_outside_variable), outside().string());
        return outside();
    }

    /// The directory lay_outside() makes, in the temporary directory.
    fs::path outside() const { return m_temp.path() / "outside"; }

    /// The environment entries the suite gets on top of ours.
    std::vector<std::pair<std::string, std::string>> env_entries() const {
        std::vector<std::pair<std::string, std::string>> entries{
            {std::string(fake_vesk::k_trace_variable), trace_file().string()},
            {std::string(fake_vesk::k_passthrough_variable),
             std::string(fake_vesk::k_passthrough_value)},
            {"TMPDIR", m_temp.path().string()},
            // The fake writes its trace outside its sandbox, where the suite lets it write
            // nothing but this directory.
            {"FILE_DROP_SUITE_WRITABLE_DIRS", trace_dir().string()},
            // Inherited by the suite, its products and all they start (the contract passes the
            // environment on): how a test finds them on the host, where a product in a /proc of
            // its own cannot say its id as the host sees it.
            {std::string(k_mark_variable), mark()}};
        if (m_behaviour) {
            entries.emplace_back(std::string(fake_vesk::k_behaviour_variable), *m_behaviour);
        }
        entries.insert(entries.end(), m_env.begin(), m_env.end());
        return entries;
    }

    /// The program and the arguments that start the suite with `args`.
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> all;
        if (m_user) {
            all = {"/usr/bin/setpriv", fmt::format("--reuid={}", *m_user),
                   fmt::format("--regid={}", *m_user), "--clear-groups", "--"};
        }
        if (!m_prelude.empty()) {
            all.insert(all.end(), {"/bin/sh", "-c", m_prelude + "; exec \"$0\" \"$@\""});
        }
        all.push_back(m_suite);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    support::Command command(const std::vector<std::string>& args) const {
        const std::vector<std::string> all = argv(args);
        support::Command suite(all.front());
        // Our own runner must not end what the suite leaves: that is the suite's to do, and
        // what the tests check.
        suite.pid_namespace(false);
        for (const auto& [name, value] : env_entries()) {
            suite.env(name, value);
        }
        suite.args({all.begin() + 1, all.end()}).timeout(m_timeout);
        return suite;
    }

    const fs::path& temp() const { return m_temp.path(); }

    support::RunOutcome run(const std::vector<std::string>& args) const {
        return command(args).run_and_capture();
    }

    /// The directory of the fake's trace, in the temporary directory but outside any sandbox.
    fs::path trace_dir() const { return m_temp.path() / "trace"; }
    fs::path trace_file() const { return trace_dir() / "trace"; }

    /// What the suite and the products left in the temporary directory, the trace and the
    /// outside aside.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> left = suite_output::entries_in(m_temp.path());
        std::erase(left, "trace");
        std::erase(left, "outside");
        return left;
    }

    suite_output::Trace trace() const { return suite_output::read_trace(trace_file()); }

    /// The variable, and the value of this run, that marks every process of the run.
    static constexpr std::string_view k_mark_variable = "FILE_DROP_TEST_RUN_MARK";
    std::string mark() const { return m_temp.path().filename().string(); }

    /// The processes of this run still alive (zombies aside), by the mark in their environment:
    /// the suite, its products and whatever they left.
    std::vector<pid_t> marked_processes() const {
        return suite_output::processes_marked(std::string(k_mark_variable) + "=" + mark());
    }

    /// Waits, at most `bound`, until no process of this run is alive; gives those left.
    std::vector<pid_t> survivors(std::chrono::milliseconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            std::vector<pid_t> left = marked_processes();
            if (left.empty() || std::chrono::steady_clock::now() >= deadline) {
                return left;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    /// The suite's own process while it runs: of the marked processes that run the suite's
    /// program (its namespace inits and spool readers are forks of it), the one whose parent is
    /// none of them; -1 when there is none.
    pid_t suite_pid() const {
        std::error_code error;
        const fs::path suite = fs::canonical(m_suite, error);
        std::vector<pid_t> suites;
        for (const pid_t pid : marked_processes()) {
            if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), error) == suite) {
                suites.push_back(pid);
            }
        }
        for (const pid_t pid : suites) {
            if (std::find(suites.begin(), suites.end(), parent_of(pid)) == suites.end()) {
                return pid;
            }
        }
        return -1;
    }

    /// The parent of `pid`, from /proc; -1 when it cannot be told.
    static pid_t parent_of(pid_t pid) {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(") ");
        if (close == std::string::npos) {
            return -1;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = -1;
        rest >> state >> parent;
        return parent;
    }

    /// Waits, at most `bound` (a safety net), until the trace holds `line`; watches the
    /// directory, so nothing sleeps.
    bool wait_for_trace_line(std::string_view line, std::chrono::milliseconds bound) const {
        const support::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!watch || ::inotify_add_watch(watch.get(), trace_dir().c_str(),
                                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE) < 0) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            std::ifstream in(trace_file());
            for (std::string seen; std::getline(in, seen);) {
                if (seen == line) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{watch.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            std::array<char, 4096> events{};
            // Only the wake-up matters; the trace is read again from the start.
            static_cast<void>(::read(watch.get(), events.data(), events.size()));
        }
    }

  private:
    std::optional<std::string> m_behaviour;
    std::vector<std::pair<std::string, std::string>> m_env;
    std::string m_prelude;
    std::string m_suite = k_suite_vs_fake;
    std::chrono::seconds m_timeout = 90s;
    std::optional<uid_t> m_user;
    support::TempDir m_temp = support::TempDir::create("suite-entry-");
    /// Made with the temporary directory, before any run.
    bool m_trace_dir_made = std::filesystem::create_directory(trace_dir());
};

}  // namespace suite_entry
