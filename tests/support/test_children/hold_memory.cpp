// Touches <mebibytes> MiB of memory, then prints its own peak resident set as the kernel keeps it
// ("hwm <KiB>", VmHWM of /proc/self/status) and ends at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hold_memory <mebibytes>\n", stderr);
        return 64;
    }
    std::vector<char> held(std::strtoul(argv[1], nullptr, 10) << 20);
    std::memset(held.data(), 1, held.size());  // resident only once written
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 1;
    }
    char line[256];
    long hwm = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &hwm) == 1) {
            break;
        }
    }
    std::fclose(status);
    std::printf("hwm %ld\n", hwm);
    return std::fflush(stdout) == 0 && held[held.size() / 2] == 1 ? 0 : 1;
}
