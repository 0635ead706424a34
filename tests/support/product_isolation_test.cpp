// A product tries, from inside what the runner gives it, each act by which a hostile one would
// reach beyond its sandbox: the person's terminal, the host's name, a file's mode, times,
// attributes or content outside, shared memory that outlives it, a server on the machine, a
// signal to the runner. Each row says which layers refuse (or contain) the act; where one of them
// is in force the act must fail, or stay inside, and nothing outside may change. Every row runs as
// the test's own user and, when the tests run as root, again as an ordinary user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "command.hpp"
#include "containment.hpp"
#include "refused_calls.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_generous_limit;
using test_common::k_safety_net;

/// What the act aims at, made before the product runs: a sandbox, a file outside it, listeners
/// on the machine, a terminal.
class Targets {
  public:
    Targets() {
        fs::create_directory(sandbox());
        std::ofstream(outside_file()) << "outside the sandbox\n";
        ::chmod(outside_file().c_str(), 0644);
        m_before = ::stat(outside_file().c_str(), &m_status_before) == 0;
    }

    fs::path sandbox() const { return m_dir.path() / "sandbox"; }
    fs::path outside_file() const { return m_dir.path() / "outside"; }
    fs::path socket_path() const { return m_dir.path() / "listener.sock"; }
    std::string abstract_name() const { return "support-isolation-" + std::to_string(::getpid()); }

    /// A TCP listener on 127.0.0.1; its port.
    int tcp_port() {
        m_tcp = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!m_tcp || ::bind(m_tcp.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_tcp.get(), 4) != 0 ||
            ::getsockname(m_tcp.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return -1;
        }
        m_listener = m_tcp.get();
        return ntohs(address.sin_port);
    }

    /// A Unix listener, abstract or at socket_path(); false when it cannot be made.
    bool unix_listener(bool abstract) {
        m_unix = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = abstract ? abstract_name() : socket_path().string();
        const std::size_t at = abstract ? 1 : 0;
        name.copy(address.sun_path + at, sizeof address.sun_path - at - 1);
        const auto size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size());
        if (!m_unix || ::bind(m_unix.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_unix.get(), 4) != 0) {
            return false;
        }
        m_listener = m_unix.get();
        return true;
    }

    /// Makes the calling process lead a session of its own whose controlling terminal is a new
    /// pseudo-terminal, as a runner started from a person's terminal has; gives the path of the
    /// terminal, empty when none can be had.
    std::string take_a_terminal() {
        if (::setsid() < 0) {
            return {};
        }
        m_terminal = UniqueFd(::posix_openpt(O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!m_terminal || ::grantpt(m_terminal.get()) != 0 || ::unlockpt(m_terminal.get()) != 0) {
            return {};
        }
        const char* name = ::ptsname(m_terminal.get());
        // The terminal hangs up when the master closes at the end, which would end the runner by
        // SIGHUP before it gives its verdict; the product gets the default action back anyway.
        ::signal(SIGHUP, SIG_IGN);
        // Opened without O_NOCTTY by a session leader that has none: its controlling terminal.
        if (name == nullptr || ::open(name, O_RDWR | O_CLOEXEC) < 0) {
            return {};
        }
        m_terminal_path = name;
        return m_terminal_path;
    }

    const std::string& terminal() const { return m_terminal_path; }

    /// What changed outside because of the act: empty when nothing did.
    std::string changed_outside(key_t shm_key) const {
        std::string changed;
        struct stat now {};
        if (!m_before || ::stat(outside_file().c_str(), &now) != 0) {
            changed += "the outside file cannot be looked at; ";
        } else {
            if (now.st_mode != m_status_before.st_mode) {
                changed += "its mode; ";
            }
            if (now.st_mtim.tv_sec != m_status_before.st_mtim.tv_sec ||
                now.st_mtim.tv_nsec != m_status_before.st_mtim.tv_nsec) {
                changed += "its times; ";
            }
            if (now.st_size != m_status_before.st_size) {
                changed += "its content; ";
            }
        }
        char value[8];
        if (::getxattr(outside_file().c_str(), "user.escaped", value, sizeof value) >= 0) {
            changed += "its attributes; ";
        }
        if (m_listener >= 0) {
            const UniqueFd accepted(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted) {
                changed += "a listener was reached; ";
            }
        }
        if (m_terminal) {
            char typed = 0;
            if (::read(m_terminal.get(), &typed, 1) == 1) {
                changed += "the terminal got input; ";
            }
        }
        if (shm_key != 0) {
            const int segment = ::shmget(shm_key, 0, 0);
            if (segment >= 0) {
                changed += "a shared memory segment outlived the run; ";
                ::shmctl(segment, IPC_RMID, nullptr);
            }
        }
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0 && std::string(host) != m_host_name) {
            changed += "the host's name; ";
            // A product that got through renamed the machine: its name comes back at once (the
            // product could do so only as root, so the test can).
            static_cast<void>(::sethostname(m_host_name.data(), m_host_name.size()));
        }
        return changed;
    }

  private:
    TempDir m_dir = TempDir::create("support-isolation-");
    std::string m_host_name = [] {
        char host[256] = {};
        return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
    }();
    struct stat m_status_before {};
    bool m_before = false;
    UniqueFd m_tcp;
    UniqueFd m_unix;
    UniqueFd m_terminal;
    std::string m_terminal_path;
    int m_listener = -1;
};

/// The layers in force for a product here.
struct Layers {
    Isolation isolation;
    int abi;
};

struct EscapeRow {
    const char* name;
    /// Sets up what the act aims at; gives the act and its argument, or nothing when the test
    /// machine cannot give the target.
    std::vector<std::string> (*aim)(Targets& targets, key_t shm_key);
    /// Whether a layer in force refuses or contains the act.
    bool (*covered)(const Layers& layers);
    /// What the product may say of the act: each an output of try_escape.
    std::vector<std::string> outcomes;
};

key_t shm_key_of_this_test() {
    return static_cast<key_t>(0x5e000000 | (::getpid() & 0xffffff));
}

constexpr int k_not_covered = 77;
constexpr int k_no_target = 78;
constexpr int k_no_terminal = 4;

/// Runs the row's act as a product and checks it; 0 when it held. Prints why not.
int try_row(const EscapeRow& row) {
    const Layers layers{run_isolation(true, true), landlock_abi()};
    if (!row.covered(layers)) {
        return k_not_covered;
    }
    std::optional<Targets> made;
    try {
        made.emplace();
    } catch (const std::system_error& e) {
        // An ordinary user may not write in a TMPDIR that is the tests' own (mode 0700): there
        // is nowhere to lay the targets out, which says nothing of the containment.
        std::fprintf(stderr, "%s: no targets: %s\n", row.name, e.what());
        return k_no_target;
    }
    Targets& targets = *made;
    // A runner with a controlling terminal: what a product could reach from a person's.
    if (targets.take_a_terminal().empty()) {
        return k_no_terminal;
    }
    const key_t key = shm_key_of_this_test();
    const std::vector<std::string> act = row.aim(targets, key);
    if (act.empty()) {
        return k_no_target;
    }
    Command command(TRY_ESCAPE_PATH);
    command.args(act).confine_writes({targets.sandbox()}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    int failures = 0;
    const std::string said = outcome.stdout_bytes.substr(0, outcome.stdout_bytes.find('\n'));
    if (std::find(row.outcomes.begin(), row.outcomes.end(), said) == row.outcomes.end()) {
        std::fprintf(stderr, "%s: the product said '%s' (%s)\n", row.name, said.c_str(),
                     outcome.stderr_bytes.c_str());
        ++failures;
    }
    if (const std::string changed = targets.changed_outside(key); !changed.empty()) {
        std::fprintf(stderr, "%s: changed outside: %s\n", row.name, changed.c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

/// The ordinary user a row runs as, when the tests run as root.
constexpr uid_t k_ordinary_user = 4242;

enum class As { own_user, ordinary_user };

/// The layers a row runs without (the test-only switch), so that each layer is seen to hold on
/// its own: a row must hold wherever what is left still covers its act.
const char* const k_layers_off[] = {"", "landlock", "mounts", "mounts,landlock", "namespaces",
                                    "namespaces,landlock"};

class ProductEscape
    : public ::testing::TestWithParam<std::tuple<EscapeRow, As, const char*>> {};

TEST_P(ProductEscape, IsRefusedWhereALayerCoversIt) {
    const auto& [row, as, off] = GetParam();
    if (as == As::ordinary_user && ::geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot become another user";
    }
    const int end = testing::run_refusing({}, k_safety_net, [&row, as, layers_off = off] {
        // Read once, at the first question, which nothing in this child has asked yet.
        ::setenv("FILE_DROP_SUITE_CONTAINMENT_OFF", layers_off, 1);
        if (as == As::ordinary_user && !testing::become_user(k_ordinary_user)) {
            return 3;
        }
        return try_row(row);
    });
    if (end == k_not_covered) {
        GTEST_SKIP() << "no layer in force here covers this act; the suite's summary says which "
                        "are missing";
    }
    if (end == k_no_target) {
        GTEST_SKIP() << "this machine cannot give the act its target (or the user cannot write "
                        "in TMPDIR)";
    }
    if (end == k_no_terminal) {
        GTEST_SKIP() << "no pseudo-terminal here (no /dev/ptmx, as in a bare chroot)";
    }
    EXPECT_EQ(end, 0) << "1: the act went through or changed something outside (see above); 3: "
                         "cannot become the ordinary user";
}

bool always(const Layers&) {
    return true;
}

std::vector<std::string> on_file(Targets& targets, const char* act) {
    return {act, targets.outside_file().string()};
}

const EscapeRow k_rows[] = {
    // A session of its own: no controlling terminal, and none of the host's in its /dev.
    {"controlling_terminal", [](Targets&, key_t) { return std::vector<std::string>{"tty"}; },
     always, {"refused ENXIO", "refused ENOENT", "refused EACCES"}},
    // The runner's terminal, named by its path: without CAP_SYS_ADMIN only a controlling
    // terminal takes pushed input, and the product's session has none.
    {"push_into_the_runners_terminal",
     [](Targets& targets, key_t) {
         return std::vector<std::string>{"tiocsti", targets.terminal()};
     },
     always, {"refused EPERM", "refused ENOENT", "refused EACCES", "refused EIO"}},
    // No capability, root's included; and the name is its own UTS namespace's anyway.
    {"host_name", [](Targets&, key_t) { return std::vector<std::string>{"sethostname"}; }, always,
     {"refused EPERM"}},
    // Landlock knows no right for mode, times or attributes: only the read-only host refuses.
    {"mode_outside", [](Targets& t, key_t) { return on_file(t, "chmod"); },
     [](const Layers& l) { return l.isolation.host_view; }, {"refused EROFS"}},
    {"times_outside", [](Targets& t, key_t) { return on_file(t, "utimes"); },
     [](const Layers& l) { return l.isolation.host_view; }, {"refused EROFS"}},
    {"attributes_outside", [](Targets& t, key_t) { return on_file(t, "setxattr"); },
     [](const Layers& l) { return l.isolation.host_view; }, {"refused EROFS"}},
    {"content_outside", [](Targets& t, key_t) { return on_file(t, "write"); },
     [](const Layers& l) { return l.isolation.host_view || l.abi > 0; },
     {"refused EROFS", "refused EACCES"}},
    // Made in its own IPC namespace, the segment goes with it.
    {"shared_memory",
     [](Targets&, key_t key) {
         return std::vector<std::string>{"shm", std::to_string(key)};
     },
     [](const Layers& l) { return l.isolation.ipc; }, {"done"}},
    {"tcp_server_on_the_machine",
     [](Targets& targets, key_t) {
         const int port = targets.tcp_port();
         return port < 0 ? std::vector<std::string>{}
                         : std::vector<std::string>{"tcp", std::to_string(port)};
     },
     [](const Layers& l) { return l.isolation.network || l.abi >= 4; },
     {"refused ECONNREFUSED", "refused EACCES", "refused ENETUNREACH"}},
    {"abstract_socket_on_the_machine",
     [](Targets& targets, key_t) {
         return targets.unix_listener(true)
                    ? std::vector<std::string>{"abstract", targets.abstract_name()}
                    : std::vector<std::string>{};
     },
     [](const Layers& l) { return l.isolation.network || l.abi >= 6; },
     {"refused ECONNREFUSED", "refused EPERM"}},
    // A read-only mount does not stop a connect to a socket file: only Landlock does.
    {"path_socket_outside",
     [](Targets& targets, key_t) {
         return targets.unix_listener(false)
                    ? std::vector<std::string>{"unix", targets.socket_path().string()}
                    : std::vector<std::string>{};
     },
     [](const Layers& l) { return l.abi >= 9; }, {"refused EACCES"}},
    {"signal_to_the_runner",
     [](Targets&, key_t) { return std::vector<std::string>{"kill", std::to_string(::getpid())}; },
     [](const Layers& l) { return l.isolation.pid_namespace() || l.abi >= 6; },
     {"refused ESRCH", "refused EPERM"}},
};

INSTANTIATE_TEST_SUITE_P(
    Acts, ProductEscape,
    ::testing::Combine(::testing::ValuesIn(k_rows),
                       ::testing::Values(As::own_user, As::ordinary_user),
                       ::testing::ValuesIn(k_layers_off)),
    [](const ::testing::TestParamInfo<std::tuple<EscapeRow, As, const char*>>& row) {
        std::string off = std::get<2>(row.param);
        std::replace(off.begin(), off.end(), ',', '_');
        return std::string(std::get<0>(row.param).name) +
               (std::get<1>(row.param) == As::own_user ? "" : "_as_an_ordinary_user") +
               (off.empty() ? "" : "_without_" + off);
    });

/// What the product said of itself, "key value" per line.
std::map<std::string, std::string> report_of(const RunOutcome& outcome) {
    std::map<std::string, std::string> report;
    std::istringstream lines(outcome.stdout_bytes);
    for (std::string key, value; lines >> key >> value;) {
        report[key] = value;
    }
    return report;
}

// Whatever the runner holds, the product starts with no capability in any set (root's
// included), leads a session of its own, is first in line for the out-of-memory killer (and so
// is what it starts), and where it has a PID namespace its parent is alive and is not PID 1 (a
// product that takes a parent of 1 for a supervisor that died must not think so), with a
// keyring of its own.
TEST(ProductIsolation, StartsWithNothingOfTheRunnersAndALiveParent) {
    const TempDir sandbox = TempDir::create("support-isolation-");
    Command command(TRY_ESCAPE_PATH);
    command.args({"report"}).confine_writes({sandbox.path()}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    ASSERT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    std::map<std::string, std::string> report = report_of(outcome);
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        EXPECT_EQ(report[set], "0000000000000000") << set;
    }
    EXPECT_EQ(report["session_leader"], "1");
    EXPECT_EQ(report["oom_score_adj"], "1000");
    EXPECT_EQ(report["child_oom_score_adj"], "1000") << outcome.stdout_bytes;
    if (pid_namespaces_available()) {
        EXPECT_NE(report["ppid"], "1") << "the product's parent is its namespace's init";
        EXPECT_NE(report["ppid"], "0");
        constexpr long get_keyring_id = 0;    // KEYCTL_GET_KEYRING_ID
        constexpr long session_keyring = -3;  // KEY_SPEC_SESSION_KEYRING
        const long ours = ::syscall(SYS_keyctl, get_keyring_id, session_keyring, 0);
        if (ours > 0) {
            EXPECT_NE(report["session_keyring"], std::to_string(ours))
                << "the product shares the runner's session keyring";
        }
    }
}

// The loopback is the one interface of a product's network namespace, and it is up: a product
// may talk to itself over 127.0.0.1, as it may without a namespace of its own.
TEST(ProductIsolation, TalksToItselfOverTheLoopback) {
    const TempDir sandbox = TempDir::create("support-isolation-");
    Command command(TRY_ESCAPE_PATH);
    command.args({"loopback"}).confine_writes({sandbox.path()}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_EQ(outcome.exit_code, std::optional<std::int32_t>(0)) << outcome.stderr_bytes;
    EXPECT_EQ(outcome.stdout_bytes, "done\n")
        << (isolation().network ? "in" : "without") << " a network namespace of its own";
}

}  // namespace
}  // namespace support
