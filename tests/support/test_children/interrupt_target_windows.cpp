// A program that uses the interrupt clean-up as the suite does, on Windows: it installs it, makes
// a TempDir with a file in it, starts argv[1] ("hang", see leave_grandchild_windows) through
// Command, and prints the directory and the grandchild's id, one per line, once the grandchild
// runs. Then it runs the clean-up's console handler, as a Ctrl+Break would (under Wine no console
// event can be sent to it), and ends as the system's handler ends an interrupted program: by
// ExitProcess with STATUS_CONTROL_C_EXIT, which runs no destructor of ours.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "command.hpp"
#include "interrupt_cleanup.hpp"
#include "interrupt_cleanup_windows.hpp"
#include "path_text.hpp"
#include "portable_child.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
    child::binary_outputs();
    if (argc != 2) {
        std::fputs("usage: interrupt_target_windows <leave_grandchild_windows>\n", stderr);
        return 64;
    }
    try {
        support::install_interrupt_cleanup();
        const support::TempDir dir = support::TempDir::create("support-interrupt-");
        std::ofstream(dir.path() / "kept-open-by-nobody") << "left for the clean-up\n";
        support::Command command(argv[1]);
        command.args({"hang"}).timeout(std::chrono::minutes(10));
        support::RunningCommand run = command.start();
        const auto started = [](const support::RunOutcome& so_far) {
            return so_far.stdout_bytes.find("grandchild running\n") != std::string::npos;
        };
        if (!run.wait_for(started, std::chrono::minutes(1))) {
            std::fputs("the grandchild did not start\n", stderr);
            return 1;
        }
        const std::string& out = run.so_far().stdout_bytes;
        const std::size_t at = out.find("grandchild ");
        std::printf("%s\n%s\n", support::path_text(dir.path()).c_str(),
                    out.substr(at + 11, out.find('\n', at) - at - 11).c_str());
        std::fflush(stdout);
        if (!support::clean_up_and_pass_on(CTRL_BREAK_EVENT)) {
            ExitProcess(STATUS_CONTROL_C_EXIT);
        }
        return 2;  // the handler took the event for itself: not what it was built for
    } catch (const std::exception& error) {
        std::fprintf(stderr, "interrupt_target_windows: %s\n", error.what());
        return 1;
    }
}
