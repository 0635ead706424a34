/*
 * Decides whether a text may serve as an agent name and wraps an accepted one in an AgentName. The
 * checks run in a fixed order and stop at the first reason found; parse throws that reason as a
 * UsageError, while psyche derives its name without passing through the checks.
 */
#include "agent_name.hpp"

#include <fmt/format.h>

#include "errors.hpp"

namespace vesk {
namespace {

// Spelled-out ranges keep the answer independent of the locale, and a negative char simply falls
// outside them.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> agent_name_problem(std::string_view name) {
    if (name.empty()) {
        return "agent name is empty";
    }
    // Both consist of permitted bytes, so the loop below would let them through.
    if (name == "." || name == "..") {
        return fmt::format("agent name '{}' names a directory, not an agent", name);
    }
    if (name.size() > k_max_agent_name_bytes) {
        return fmt::format("agent name is {} bytes long; at most {} are allowed", name.size(),
                           k_max_agent_name_bytes);
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (is_name_byte(c)) {
            continue;
        }
        std::string what;
        if (c == '/' || c == '\\') {
            what = fmt::format("a path separator '{}'", c);
        } else if (c == '\0') {
            what = "a NUL byte";
        } else {
            // Printable ASCII gets a plainer wording just below: a space is quoted as a character,
            // while 0x7f keeps this form.
            what = fmt::format("the byte {}", printable(name.substr(i, 1)));
            if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
                what = fmt::format("the character '{}'", c);
            }
        }
        // The position counts from zero: "a/b" is reported at byte 1.
        return fmt::format("agent name '{}' contains {} at byte {}; only [A-Za-z0-9._-] is allowed",
                           printable(name), what, i);
    }
    return std::nullopt;
}

AgentName AgentName::parse(std::string_view name) {
    if (auto problem = agent_name_problem(name)) {
        throw UsageError(*problem);
    }
    return AgentName(std::string(name));
}

AgentName AgentName::psyche() const {
    // The suffix only adds bytes of the allowed set, so the derived name needs no new check
    // beyond the length, which may exceed the limit for user-typed names by the suffix alone.
    return AgentName(m_name + "-psyche");
}

}  // namespace vesk
