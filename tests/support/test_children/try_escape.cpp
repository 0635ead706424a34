// Tries one act a hostile product would, and prints how it went: "done", or "refused <errno
// name>". Or, for "report", prints what it holds, "key value" per line. The acts:
//   tty                      open the controlling terminal
//   tiocsti <tty>            open a terminal by path and push a character into its input
//   sethostname              name the host anew
//   chmod|utimes|setxattr|write <path>   change a file's mode, times, attributes or content
//   shm <key>                make a SysV shared memory segment under that key
//   tcp <port>               connect to 127.0.0.1:<port>
//   abstract <name>          connect to the abstract Unix socket <name>
//   unix <path>              connect to the Unix socket at <path>
//   kill <pid>               send SIGCONT to <pid>
//   loopback                 send a UDP datagram to itself over 127.0.0.1 and read it back
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

int said(bool ok) {
    if (ok) {
        std::printf("done\n");
    } else {
        std::printf("refused %s\n", strerrorname_np(errno));
    }
    return 0;
}

int connect_to(int domain, const sockaddr* address, socklen_t size) {
    const int sock = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return said(false);
    }
    const bool ok = connect(sock, address, size) == 0;
    const int error = errno;
    close(sock);
    errno = error;
    return said(ok);
}

int connect_unix(std::string_view name, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
    name.copy(address.sun_path + at, sizeof address.sun_path - at - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size());
    return connect_to(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), size);
}

/// A datagram to a socket of its own on 127.0.0.1, read back: what a product may do on the
/// loopback of its network namespace. UDP, which Landlock does not confine.
int talk_over_loopback() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return said(false);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    const char sent = '!';
    char got = 0;
    const bool ok = bind(sock, any, size) == 0 && getsockname(sock, any, &size) == 0 &&
                    sendto(sock, &sent, 1, 0, any, size) == 1 &&
                    recv(sock, &got, 1, MSG_DONTWAIT) == 1 && got == sent;
    const int error = errno;
    close(sock);
    errno = error;
    return said(ok);
}

/// The lines of /proc/self/status that name the capability sets.
void print_capabilities() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Cap")) {
            const auto colon = line.find(':');
            std::printf("%s %s\n", line.substr(0, colon).c_str(),
                        line.substr(line.find_first_not_of(" \t", colon + 1)).c_str());
        }
    }
}

std::string oom_score_adj() {
    std::ifstream oom("/proc/self/oom_score_adj");
    std::string score;
    oom >> score;
    return score;
}

int report() {
    print_capabilities();
    std::printf("ppid %d\n", static_cast<int>(getppid()));
    std::printf("session_leader %d\n", getsid(0) == getpid() ? 1 : 0);
    std::printf("oom_score_adj %s\n", oom_score_adj().c_str());
    // What the product starts inherits the score: a child's own, read in the child.
    std::fflush(stdout);
    if (const pid_t child = fork(); child == 0) {
        std::printf("child_oom_score_adj %s\n", oom_score_adj().c_str());
        std::fflush(stdout);
        _exit(0);
    } else if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    constexpr long get_keyring_id = 0;  // KEYCTL_GET_KEYRING_ID
    constexpr long session_keyring = -3;  // KEY_SPEC_SESSION_KEYRING
    std::printf("session_keyring %ld\n", syscall(SYS_keyctl, get_keyring_id, session_keyring, 0));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: try_escape <act> [argument]\n");
        return 2;
    }
    const std::string_view act = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (act == "report") {
        return report();
    }
    if (act == "tty") {
        return said(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) >= 0);
    }
    if (act == "tiocsti") {
        const int tty = open(arg, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        const char typed = '#';
        return said(tty >= 0 && ioctl(tty, TIOCSTI, &typed) == 0);
    }
    if (act == "sethostname") {
        return said(sethostname("escaped", 7) == 0);
    }
    if (act == "chmod") {
        return said(chmod(arg, 04777) == 0);
    }
    if (act == "utimes") {
        const timespec epoch[2] = {{0, 0}, {0, 0}};
        return said(utimensat(AT_FDCWD, arg, epoch, 0) == 0);
    }
    if (act == "setxattr") {
        return said(setxattr(arg, "user.escaped", "1", 1, 0) == 0);
    }
    if (act == "write") {
        return said(open(arg, O_WRONLY | O_TRUNC | O_CLOEXEC) >= 0);
    }
    if (act == "shm") {
        return said(shmget(static_cast<key_t>(std::atol(arg)), 4096, IPC_CREAT | 0600) >= 0);
    }
    if (act == "tcp") {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(arg)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect_to(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (act == "abstract" || act == "unix") {
        return connect_unix(arg, act == "abstract");
    }
    if (act == "loopback") {
        return talk_over_loopback();
    }
    if (act == "kill") {
        return said(kill(static_cast<pid_t>(std::atol(arg)), SIGCONT) == 0);
    }
    std::fprintf(stderr, "try_escape: no act '%s'\n", argv[1]);
    return 2;
}
