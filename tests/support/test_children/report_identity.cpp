// Prints who it runs as, one "key value" per line: its process id as it sees it ("nspid"), its
// real user and group ids, and the inodes of its PID and user namespaces ("pidns", "userns").
#include <unistd.h>

#include <array>
#include <cstdio>

namespace {
void print_link(const char* key, const char* path) {
    std::array<char, 128> target{};
    const ssize_t size = readlink(path, target.data(), target.size() - 1);
    std::printf("%s %s\n", key, size > 0 ? target.data() : "unknown");
}
}  // namespace

int main() {
    std::printf("nspid %d\nuid %u\ngid %u\n", static_cast<int>(getpid()), getuid(), getgid());
    print_link("pidns", "/proc/self/ns/pid");
    print_link("userns", "/proc/self/ns/user");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
