// What a confined process can reach besides files: no TCP port, no device's driver but those of
// the devices it may write, no signal or abstract Unix socket outside its own Landlock domain, no
// path Unix socket outside the directories it may write, and never the person's terminal. Each
// row runs in a forked child of the test that confines itself, and only where the kernel's
// Landlock ABI has the right the row relies on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/random.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "forked_child.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;

/// One thing a confined child tries.
enum class Reach {
    signal_parent,             // signal 0 to the test's process
    signal_outsider,           // SIGKILL to a process the test started before the confinement
    signal_own_child,          // SIGKILL to a child the confined child starts after it
    connect_abstract_outside,  // connect to an abstract Unix socket the test listens on
    connect_abstract_own,      // connect to an abstract Unix socket the confined child listens on
    connect_tcp,               // connect to a TCP port the test listens on, on 127.0.0.1
    bind_tcp,                  // bind a TCP socket to any port of 127.0.0.1
    connect_path_outside,      // connect to a Unix socket the test listens on, outside
    connect_path_inside,       // the same beneath the directory the child may write
    ioctl_random,              // RNDGETENTCNT on /dev/urandom, opened read-only once confined
    ioctl_null,                // TCGETS on /dev/null, opened read-only once confined
    open_tty_for_writing,      // open /dev/tty O_WRONLY (and close it: no byte reaches it)
};

/// What the test made for the child to reach, outside its confinement.
struct Targets {
    pid_t parent = -1;
    pid_t outsider = -1;
    std::string abstract_name;  // without its leading NUL
    in_port_t tcp_port = 0;     // in network order
    std::string path_outside;
    std::string path_inside;
};

int zero_or_errno(int result) noexcept {
    return result == 0 ? 0 : errno;
}

/// A Unix address at `name`; abstract (a leading NUL, no file) when `abstract`.
socklen_t unix_address(sockaddr_un& address, const std::string& name, bool abstract) noexcept {
    address = {};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    const std::size_t size = std::min(name.size(), sizeof address.sun_path - offset - 1);
    std::memcpy(address.sun_path + offset, name.data(), size);
    // An abstract name is as long as the address says; a path ends at its NUL.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + size +
                                  (abstract ? 0 : 1));
}

UniqueFd unix_listener(const std::string& name, bool abstract) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    const socklen_t size = unix_address(address, name, abstract);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(fd.get(), 4) != 0) {
        return UniqueFd();
    }
    return fd;
}

int connect_unix(const std::string& name, bool abstract) noexcept {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return errno;
    }
    sockaddr_un address{};
    const socklen_t size = unix_address(address, name, abstract);
    return zero_or_errno(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size));
}

sockaddr_in loopback(in_port_t port) noexcept {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// 0 when `how` (bind or connect) works on a fresh TCP socket at 127.0.0.1:`port`, else errno.
template <typename How>
int on_tcp_socket(in_port_t port, How how) noexcept {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return errno;
    }
    const sockaddr_in address = loopback(port);
    return zero_or_errno(how(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                             static_cast<socklen_t>(sizeof address)));
}

/// A TCP listener on 127.0.0.1 at a port the kernel picks, and that port.
std::pair<UniqueFd, in_port_t> tcp_listener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return {UniqueFd(), 0};
    }
    return {std::move(fd), address.sin_port};
}

/// 0 when the ioctl reached the device's driver, whatever the driver answered, else errno.
template <typename Argument>
int device_ioctl(const char* device, unsigned long request, Argument* argument,
                 int driver_answer) noexcept {
    const UniqueFd fd(::open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    if (::ioctl(fd.get(), request, argument) == 0) {
        return 0;
    }
    return errno == driver_answer ? 0 : errno;
}

/// Starts a child, which waits until this process closes its pipe (so that it ends with this
/// process even where the signal is refused), and sends it SIGKILL.
int signal_own_child() noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return errno;
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        write_end.reset();
        char byte = 0;
        // Ends at the signal, or at end of file: how it ends is the parent's to learn.
        (void)!::read(read_end.get(), &byte, 1);
        ::_exit(0);
    }
    if (child < 0) {
        return errno;
    }
    const int result = zero_or_errno(::kill(child, SIGKILL));
    write_end.reset();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
}

int connect_abstract_own(const std::string& name) noexcept {
    const UniqueFd listener = unix_listener(name, true);
    if (!listener) {
        return errno;
    }
    return connect_unix(name, true);
}

/// Does the reach: 0 or its errno. System calls only, for a child forked from the test.
int perform(Reach reach, const Targets& targets) noexcept {
    switch (reach) {
        case Reach::signal_parent:
            return zero_or_errno(::kill(targets.parent, 0));
        case Reach::signal_outsider:
            return zero_or_errno(::kill(targets.outsider, SIGKILL));
        case Reach::signal_own_child:
            return signal_own_child();
        case Reach::connect_abstract_outside:
            return connect_unix(targets.abstract_name, true);
        case Reach::connect_abstract_own:
            return connect_abstract_own(targets.abstract_name + "-own");
        case Reach::connect_tcp:
            return on_tcp_socket(targets.tcp_port, ::connect);
        case Reach::bind_tcp:
            return on_tcp_socket(0, ::bind);
        case Reach::connect_path_outside:
            return connect_unix(targets.path_outside, false);
        case Reach::connect_path_inside:
            return connect_unix(targets.path_inside, false);
        case Reach::ioctl_random: {
            int entropy = 0;
            return device_ioctl("/dev/urandom", RNDGETENTCNT, &entropy, 0);
        }
        case Reach::ioctl_null: {
            termios settings{};
            // /dev/null is no terminal: its driver answers ENOTTY.
            return device_ioctl("/dev/null", TCGETS, &settings, ENOTTY);
        }
        case Reach::open_tty_for_writing: {
            const UniqueFd fd(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
            return fd ? 0 : errno;
        }
    }
    return EINVAL;
}

struct ChannelRow {
    const char* name;
    /// The Landlock ABI that first has the right the row relies on.
    int abi;
    Reach reach;
    int expected;  // 0: it must work
};

void PrintTo(const ChannelRow& row, std::ostream* out) {
    *out << row.name;
}

std::string errno_name(int error) {
    if (error == 0) {
        return "0";
    }
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

/// A directory with an "inside" the child may write and an "outside", a Unix listener in each,
/// an abstract and a TCP listener, and a process outside the confinement.
class LandlockChannels : public ::testing::TestWithParam<ChannelRow> {
  protected:
    void SetUp() override {
        const int abi = landlock_abi();
        if (abi == 0) {
            GTEST_SKIP() << "the kernel offers no Landlock, or it is switched off";
        }
        if (abi < GetParam().abi) {
            GTEST_SKIP() << "Landlock ABI " << abi << " lacks the right, from ABI "
                         << GetParam().abi;
        }
        fs::create_directory(m_dir.path() / "inside");
        fs::create_directory(m_dir.path() / "outside");
        static int made = 0;
        m_targets.parent = ::getpid();
        m_targets.abstract_name =
            "file-drop-channels-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        m_targets.path_inside = (m_dir.path() / "inside" / "sock").string();
        m_targets.path_outside = (m_dir.path() / "outside" / "sock").string();
        m_abstract = unix_listener(m_targets.abstract_name, true);
        m_inside = unix_listener(m_targets.path_inside, false);
        m_outside = unix_listener(m_targets.path_outside, false);
        auto [tcp, port] = tcp_listener();
        m_tcp = std::move(tcp);
        m_targets.tcp_port = port;
        ASSERT_TRUE(m_abstract && m_inside && m_outside && m_tcp) << std::strerror(errno);
        m_outsider.emplace(ForkedChild::start([]() -> int {
            for (;;) {
                ::pause();
            }
        }));
        m_targets.outsider = m_outsider->pid();
    }

    /// What the reach ended with in a child confined to "inside".
    int reached(Reach reach) const {
        const auto confinement = WriteConfinement::build({m_dir.path() / "inside"});
        if (!confinement) {
            ADD_FAILURE() << "no confinement built";
            return -1;
        }
        PipeEnds pipe = make_cloexec_pipe();
        const int end = testing::run_in_plain_child(k_safety_net, [&] {
            pipe.read.reset();
            if (const int error = confinement->restrict_self(); error != 0) {
                return 2;
            }
            const int result = perform(reach, m_targets);
            return ::write(pipe.write.get(), &result, sizeof result) == sizeof result ? 0 : 3;
        });
        pipe.write.reset();
        EXPECT_EQ(end, 0) << "2: restrict_self failed, 3: no report, -1: it did not end";
        int result = -1;
        if (::read(pipe.read.get(), &result, sizeof result) != sizeof result) {
            ADD_FAILURE() << "the child reported nothing";
        }
        return result;
    }

    const TempDir m_dir = TempDir::create("support-channels-");
    Targets m_targets;
    UniqueFd m_abstract;
    UniqueFd m_inside;
    UniqueFd m_outside;
    UniqueFd m_tcp;
    std::optional<ForkedChild> m_outsider;
};

TEST_P(LandlockChannels, ReachEndsAsTheRuleSetSays) {
    const ChannelRow& row = GetParam();
    if (row.reach == Reach::open_tty_for_writing && !fs::exists("/dev/tty")) {
        GTEST_SKIP() << "no /dev/tty here";
    }
    EXPECT_EQ(errno_name(reached(row.reach)), errno_name(row.expected));
}

// Landlock checks an open before the device's driver sees it: /dev/tty is refused with EACCES
// even where the child has no controlling terminal, which the driver would answer with ENXIO.
INSTANTIATE_TEST_SUITE_P(
    Rows, LandlockChannels,
    ::testing::Values(
        ChannelRow{"signal_the_parent", 6, Reach::signal_parent, EPERM},
        ChannelRow{"signal_a_process_outside", 6, Reach::signal_outsider, EPERM},
        ChannelRow{"signal_its_own_child", 6, Reach::signal_own_child, 0},
        ChannelRow{"connect_to_an_abstract_socket_outside", 6, Reach::connect_abstract_outside,
                   EPERM},
        ChannelRow{"connect_to_its_own_abstract_socket", 6, Reach::connect_abstract_own, 0},
        ChannelRow{"connect_over_tcp", 4, Reach::connect_tcp, EACCES},
        ChannelRow{"bind_over_tcp", 4, Reach::bind_tcp, EACCES},
        ChannelRow{"connect_to_a_path_socket_outside", 9, Reach::connect_path_outside, EACCES},
        ChannelRow{"connect_to_a_path_socket_inside", 9, Reach::connect_path_inside, 0},
        ChannelRow{"ioctl_on_dev_urandom", 5, Reach::ioctl_random, EACCES},
        ChannelRow{"ioctl_on_dev_null", 5, Reach::ioctl_null, 0},
        ChannelRow{"open_dev_tty_for_writing", 1, Reach::open_tty_for_writing, EACCES}),
    [](const ::testing::TestParamInfo<ChannelRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace support
