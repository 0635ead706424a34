// Prints how it was started, each item followed by a NUL byte: "cwd=<dir>", then "arg=<text>"
// for each argument after the program, then "env=<entry>" for each environment entry.
#include <unistd.h>

#include <climits>
#include <cstdio>

extern char** environ;

namespace {
void item(const char* kind, const char* text) {
    std::fputs(kind, stdout);
    std::fputs(text, stdout);
    std::fputc('\0', stdout);
}
}  // namespace

int main(int argc, char** argv) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        std::perror("getcwd");
        return 1;
    }
    item("cwd=", cwd);
    for (int i = 1; i < argc; ++i) {
        item("arg=", argv[i]);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        item("env=", *entry);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
