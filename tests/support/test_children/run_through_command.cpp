// Runs argv[1] with the arguments after it through Command, as the suite runs a product, then
// copies the child's standard output to its own and exits with the child's exit code (70 when it
// had none). For tests that need the runner itself in another process: as another user, say.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: run_through_command <program> [<argument>...]\n", stderr);
        return 64;
    }
    try {
        support::Command command(argv[1]);
        command.args(std::vector<std::string>(argv + 2, argv + argc))
            .timeout(std::chrono::seconds(30));
        const support::RunOutcome outcome = command.run_and_capture();
        std::fwrite(outcome.stdout_bytes.data(), 1, outcome.stdout_bytes.size(), stdout);
        std::fwrite(outcome.stderr_bytes.data(), 1, outcome.stderr_bytes.size(), stderr);
        return outcome.exit_code.value_or(70);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "run_through_command: %s\n", error.what());
        return 71;
    }
}
