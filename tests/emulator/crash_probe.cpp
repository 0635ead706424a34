// A program that says it started, then crashes (an illegal instruction, an unhandled exception on
// Windows). The test around it proves that a crashing test program fails its test: under Wine a
// crash that reaches Wine's debugger ends with exit status 0.

#include <cstdio>

int main() {
    std::puts("crash probe started");
    std::fflush(stdout);
    __builtin_trap();
}
