/*
 * Each setter stores its value in the command and returns the same object, so calls chain in one
 * expression; nothing is checked or started here.
 */
#include "command.hpp"

namespace support {

// Appends without looking for the name, so two calls with one name leave both entries, in call
// order.
Command& Command::env(std::string name, std::string value) {
    m_env.emplace_back(std::move(name), std::move(value));
    return *this;
}

Command& Command::unset_env(std::string name) {
    m_unset.push_back(std::move(name));
    return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
    m_dir = std::move(dir);
    return *this;
}

// Adds to earlier calls: {"a"} and then {"b", "c"} give a, b, c.
Command& Command::args(const std::vector<std::string>& args) {
    m_args.insert(m_args.end(), args.begin(), args.end());
    return *this;
}

Command& Command::timeout(std::chrono::milliseconds limit) {
    m_timeout = limit;
    return *this;
}

Command& Command::capture_cap(std::size_t bytes) {
    m_capture_cap = bytes;
    return *this;
}

// Replaces the whole list, unlike args(): a second call drops the first one's directories.
Command& Command::confine_writes(std::vector<std::filesystem::path> writable_dirs) {
    m_writable_dirs = std::move(writable_dirs);
    return *this;
}

Command& Command::pid_namespace(bool own) {
    m_pid_namespace = own;
    return *this;
}

Command& Command::file_size_limit(std::uint64_t bytes) {
    m_file_size_limit = bytes;
    return *this;
}

Command& Command::process_headroom(unsigned headroom) {
    m_process_headroom = headroom;
    return *this;
}

}  // namespace support
