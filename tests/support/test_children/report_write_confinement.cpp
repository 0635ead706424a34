// Reports on write confinement as a process of its own sees it, for the tests that need a fresh
// process (the settings are read once per process) or another user:
//   abi                      prints "abi <version>"
//   summary                  prints the containment summary the suite shows before its cases
//   switched <kind>...       prints "<kind>: off" or "<kind>: on" for each, as the containment
//                            switch has it
//   dirs                     prints each extra writable directory on a line of its own, or
//                            "refused: <message>" and exits 1
//   confine <dir> <file>...  confines itself to <dir> (and the extra writable directories), then
//                            creates and writes each <file> and prints "<file>: <0 or errno name>";
//                            prints "unconfined" first when no confinement was built
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "containment.hpp"
#include "write_confinement.hpp"

namespace {

int create_and_write(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    const int wrote = ::write(fd, "x", 1) == 1 ? 0 : errno;
    ::close(fd);  // nothing to learn from it: the write already told
    return wrote;
}

int confine(int argc, char** argv) {
    const auto confinement = support::WriteConfinement::build({argv[2]});
    if (!confinement) {
        std::puts("unconfined");
    } else if (const int error = confinement->restrict_self(); error != 0) {
        std::printf("restrict_self: %s\n", std::strerror(error));
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int error = create_and_write(argv[i]);
        std::printf("%s: %s\n", argv[i], error == 0 ? "0" : strerrorname_np(error));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc >= 2 ? argv[1] : "";
    try {
        if (mode == "abi" && argc == 2) {
            std::printf("abi %d\n", support::landlock_abi());
            return 0;
        }
        if (mode == "summary" && argc == 2) {
            std::printf("%s\n", support::containment_summary().c_str());
            return 0;
        }
        if (mode == "switched") {
            for (int i = 2; i < argc; ++i) {
                std::printf("%s: %s\n", argv[i],
                            support::containment_switched_off(argv[i]) ? "off" : "on");
            }
            return 0;
        }
        if (mode == "dirs" && argc == 2) {
            for (const auto& dir : support::extra_writable_dirs()) {
                std::printf("%s\n", dir.c_str());
            }
            return 0;
        }
        if (mode == "confine" && argc >= 3) {
            return confine(argc, argv);
        }
    } catch (const std::exception& error) {
        std::printf("refused: %s\n", error.what());
        return 1;
    }
    std::fputs(
        "usage: report_write_confinement abi | summary | switched <kind>... | dirs | confine "
        "<dir> <file>...\n",
        stderr);
    return 64;
}
