// A program that uses the interrupt cleanup as the suite does: it installs it, makes a TempDir,
// starts argv[1] through Command on another thread, and prints the directory and that child's
// pid, one per line, once the child runs. Then it waits for an interrupt to end it; with
// "--write-to-closed-pipe" as argv[2] it first writes to a pipe nobody reads, which raises
// SIGPIPE in this (the main) thread, as a suite's report to a closed pager does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>

#include "command.hpp"
#include "interrupt_cleanup.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs(
            "usage: interrupt_target <program that writes its pid to argv[1]> "
            "[--write-to-closed-pipe]\n",
            stderr);
        return 64;
    }
    try {
        support::install_interrupt_cleanup();
        const support::TempDir dir = support::TempDir::create("support-interrupt-");
        const std::filesystem::path fifo = dir.path() / "child.pid";
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            std::perror("mkfifo");
            return 1;
        }
        std::thread run([&argv, &fifo] {
            support::Command command(argv[1]);
            command.args({fifo.string()}).timeout(std::chrono::minutes(10));
            try {
                (void)command.run_and_capture();
            } catch (const std::exception&) {
                // The clean-up kills and reaps the child under the run: a run that is slow to
                // start (no pidfd yet, so it waits by asking waitid) then finds no child to wait
                // for. That error is expected while the process is dying by the signal; let out
                // of this thread it would end the process by std::terminate first.
            }
        });
        // Opening the FIFO waits for the child to open it: then it is running.
        std::ifstream from_child(fifo);
        int child = 0;
        if (!(from_child >> child)) {
            std::fputs("no pid from the child\n", stderr);
            return 1;
        }
        std::printf("%s\n%d\n", dir.path().c_str(), child);
        std::fflush(stdout);
        if (argc == 3 && std::strcmp(argv[2], "--write-to-closed-pipe") == 0) {
            int ends[2];
            if (::pipe(ends) != 0) {
                std::perror("pipe");
                return 1;
            }
            ::close(ends[0]);
            // Fails with EPIPE; the signal it raises is what ends this program.
            (void)!::write(ends[1], "x", 1);
        }
        run.join();  // returns only after ten minutes; the interrupt comes first
        std::fputs("the interrupt never came\n", stderr);
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "interrupt_target: %s\n", error.what());
        return 1;
    }
}
