#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

/// Process exit codes of every command.
enum class ExitCode : int {
    ok = 0,         ///< the command did its job (a listener was triggered or tore down)
    failure = 1,    ///< bad input data or a system error; nothing was changed by the bad input
    usage = 2,      ///< the command line is wrong
    timed_out = 3,  ///< a listener reached its --timeout without being triggered
};

/// The command line is wrong: unknown command or option, missing or malformed value, bad agent
/// name. main() reports it and exits with ExitCode::usage.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Input found on disk is unacceptable (a drop that is a symlink, too large, ...) or the data it
/// needs is missing. main() reports it and exits with ExitCode::failure.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Renders arbitrary bytes as one printable line: printable ASCII stays, everything else becomes
/// \xNN. Used to quote user-supplied text in error messages without breaking the line.
std::string printable(std::string_view bytes);

/// A path as printable shows it, except that where a backslash is the separator (Windows) it is
/// kept: no name holds one there, so an escape cannot be misread.
std::string printable_path(const std::filesystem::path& path);

/// Throws std::system_error for errno, with the message "<call> <path>" (the path through
/// printable), as every system call on a named file reports its failure.
[[noreturn]] void throw_errno(const char* call, const std::filesystem::path& path);

}  // namespace vesk
