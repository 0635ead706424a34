// The spool reader on Linux: the reader is a forked child of the suite (ForkedChild, Linux's
// seam), confined to writing beneath its copy's directory by Landlock where the kernel has it,
// and its frames come through a pipe.

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "forked_child.hpp"
#include "spool_frames.hpp"
#include "spool_reader.hpp"
#include "text.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace suite {

namespace fs = std::filesystem;
using namespace spool_frames;

namespace {

using Clock = std::chrono::steady_clock;

/// The output of a reader through the pipe `fd`, each read waiting at most until `deadline`.
FrameSource pipe_source(int fd, Clock::time_point deadline) {
    return [fd, deadline](char* buffer, std::size_t size, std::size_t& got) {
        for (;;) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return Got::late;
            }
            pollfd watch{fd, POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            const int ready = ::poll(&watch, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR) {
                return Got::broken;
            }
            if (ready <= 0) {
                continue;  // interrupted, or the deadline: checked above
            }
            const ssize_t read = ::read(fd, buffer, size);
            if (read < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (read <= 0) {
                return read == 0 ? Got::end : Got::broken;
            }
            got = static_cast<std::size_t>(read);
            return Got::all;
        }
    };
}

}  // namespace

SpoolRead read_spool_copy(const fs::path& database, std::string_view query) {
    SpoolRead read;
    std::optional<support::WriteConfinement> confinement;
    try {
        confinement = support::WriteConfinement::build({database.parent_path()});
    } catch (const std::system_error& error) {
        read.refusal = fmt::format("its reader cannot be confined to its copy: {}", error.what());
        return read;
    }
    const std::string query_text(query);
    try {
        support::PipeEnds pipe = support::make_cloexec_pipe();
        const auto deadline = Clock::now() + k_spool_query_budget;
        // Fork without exec is safe here: the suite runs its cases in one thread, and its only
        // other thread (the interrupt clean-up's) waits in sigwait or for the registry's lock,
        // which ForkedChild holds across the fork; so no lock that the reader takes (the C
        // library's, whose allocator's locks fork itself resets, and SQLite's, which only this
        // thread uses) is held by a thread the child does not have. The child never returns
        // into GoogleTest, and SQL can reach no descriptor it inherited.
        support::ForkedChild reader = support::ForkedChild::start([&] {
            pipe.read.reset();
            FrameWriter out([fd = pipe.write.get()](std::string_view bytes) {
                return support::write_all(fd, bytes) == 0;
            });
            if (const int error = confinement ? confinement->restrict_self() : 0; error != 0) {
                out.send(Frame::refused,
                         fmt::format("its reader could not confine itself to its copy: {}",
                                     support::error_text(error)));
            } else {
                run_reader(out, database, query_text);
            }
            out.flush();
            return 0;
        });
        pipe.write.reset();  // The child's is now the only one: its end ends the pipe.
        FrameReader in(pipe_source(pipe.read.get(), deadline));
        const Ending ending = FrameTaker(in, read).take_all();
        // Whatever the reader still does (its rows past a bound, its clean-up) is of no use.
        reader.kill();
        const support::ExitStatus status = reader.reap();
        if (ending == Ending::broken) {
            read.notes.push_back(
                fmt::format("the spool's reader ended before its last row, with {}",
                            how_it_ended(status.exit_code, status.term_signal)));
        }
    } catch (const std::system_error& error) {
        read.notes.push_back(fmt::format("the suite could not read the spool: {}", error.what()));
    }
    return read;
}

}  // namespace suite
