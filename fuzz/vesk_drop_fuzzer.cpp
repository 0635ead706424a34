// libFuzzer target for the reference vesk's drop handling: agent-name checks, the file_drop
// event element written to the spool, and the sections a psyche download appends to the live
// context. It holds these properties for every input:
//
// 1. The agent-name check accepts exactly 1 to 128 bytes of [A-Za-z0-9._-] other than "." and
//    "..", and its reason for refusing is one line of printable ASCII.
// 2. The event element parses, under a strict reader, as exactly one <event> with the attributes
//    type="file_drop", kind, agent, path and written, in that order and no others, carrying the
//    drop's own kind and agent; its text unescapes to the lossy UTF-8 form of the body, and the
//    whole element is valid UTF-8. No drop content or working directory can add a `="` that a
//    plain substring search would take for an attribute.
// 3. A section starts with the header of the drop's own kind and time, followed by exactly the
//    lossy UTF-8 body (with a final line end) and a blank line, and is valid UTF-8. Sections are
//    not escaped: a body may itself hold a line such as "## Pending Signoff (written ...)", so
//    the property is that the first line of each section is its true header and that the
//    section's length is fixed by the body, so a reader that knows where sections begin is never
//    misled. Commune comes first when both are pending.
//
// Input layout (see fuzz/README.md): byte 0 bit 0 is the kind (0 commune, 1 signoff); byte 1 is
// the length of the agent name, byte 2 the length of the working directory; then the name, the
// working directory, 8 bytes of modification time (little-endian nanoseconds since the epoch)
// and the body. Missing parts are empty (time: zero).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent_name.hpp"
#include "drop_file.hpp"
#include "errors.hpp"
#include "event_body.hpp"
#include "file_time.hpp"
#include "psyche_download.hpp"
#include "strict_event_parser.hpp"
#include "utf8.hpp"

namespace {

using vesk::DropKind;

[[noreturn]] void property_broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) {
        property_broken(what, detail);
    }
}

/// Reads the input's fields front to back; a field cut short by the end of the input is empty.
class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : m_rest(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t byte() {
        if (m_rest.empty()) {
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return b;
    }
    std::string_view take(std::size_t n) {
        const std::string_view part = m_rest.substr(0, n);
        m_rest.remove_prefix(part.size());
        return part;
    }
    std::int64_t int64() {
        std::uint64_t value = 0;
        const std::string_view part = take(8);
        for (std::size_t i = 0; i < part.size(); ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(part[i])) << (8 * i);
        }
        std::int64_t out = 0;
        std::memcpy(&out, &value, sizeof out);
        return out;
    }
    std::string_view rest() { return take(m_rest.size()); }

  private:
    std::string_view m_rest;
};

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

/// The agent-name rule, written out independently of the product.
bool name_is_acceptable(std::string_view name) {
    if (name.empty() || name.size() > 128 || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        if (!is_name_byte(c)) {
            return false;
        }
    }
    return true;
}

/// Property 1; returns the agent to use for the drop: the candidate when it is acceptable, else
/// a fixed one (the product never builds an event for a refused name).
vesk::AgentName check_agent_name(std::string_view candidate) {
    const bool acceptable = name_is_acceptable(candidate);
    const auto problem = vesk::agent_name_problem(candidate);
    check(problem.has_value() != acceptable, "agent_name_problem disagrees with the name rule",
          vesk::printable(candidate));
    if (problem) {
        for (const char c : *problem) {
            check(c >= 0x20 && c < 0x7f, "refusal reason is not printable ASCII", *problem);
        }
        bool refused = false;
        try {
            (void)vesk::AgentName::parse(candidate);
        } catch (const vesk::UsageError&) {
            refused = true;
        }
        check(refused, "AgentName::parse accepted a refused name", vesk::printable(candidate));
        return vesk::AgentName::parse("fuzz");
    }
    const auto agent = vesk::AgentName::parse(candidate);
    check(agent.str() == candidate, "AgentName changed the name", candidate);
    check(agent.psyche().str() == std::string(candidate) + "-psyche", "psyche name", candidate);
    for (const DropKind kind : {DropKind::commune, DropKind::signoff}) {
        const std::string file = vesk::drop_file_name(agent, kind);
        check(
            file == std::string(candidate) + "-" + std::string(vesk::drop_kind_name(kind)) + ".md",
            "drop file name", file);
        check(file.find('/') == std::string::npos, "drop file name holds a separator", file);
    }
    return agent;
}

/// Property 2.
void check_event_body(const vesk::FileDropFacts& facts) {
    const std::string body = vesk::file_drop_event_body(facts);
    check(vesk::is_valid_utf8(body), "event body is not valid UTF-8", body);
    const auto parsed = vesk::fuzz::parse_event_strictly(body);
    if (!parsed.event) {
        property_broken(("event body does not parse: " + parsed.problem).c_str(), body);
    }
    const auto& attributes = parsed.event->attributes;
    const std::pair<std::string, std::string> expected[] = {
        {"type", "file_drop"},
        {"kind", std::string(vesk::drop_kind_name(facts.kind))},
        {"agent", facts.agent},
        {"path", vesk::lossy_utf8(facts.path.native())},
        {"written", vesk::rfc3339_utc(facts.written)},
    };
    check(attributes.size() == std::size(expected), "event has other attributes", body);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        check(attributes[i] == expected[i], "event attribute differs from the drop", body);
    }
    check(parsed.event->text == vesk::lossy_utf8(facts.body),
          "event text is not the lossy UTF-8 body", body);
    // Readers that search the stored text for kind="..." see only the real attributes.
    std::size_t look_alikes = 0;
    for (auto at = body.find("=\""); at != std::string::npos; at = body.find("=\"", at + 1)) {
        ++look_alikes;
    }
    check(look_alikes == std::size(expected), "event holds an attribute look-alike", body);
}

std::string section_header(DropKind kind, vesk::FileTime written) {
    return std::string("## Pending ") + (kind == DropKind::commune ? "Commune" : "Signoff") +
           " (written " + vesk::rfc3339_utc(written) + ")\n";
}

/// Property 3.
void check_sections(const vesk::DropFile& drop) {
    const std::string section = vesk::pending_section(drop);
    check(vesk::is_valid_utf8(section), "section is not valid UTF-8", section);
    std::string body = vesk::lossy_utf8(drop.body);
    if (body.empty() || body.back() != '\n') {
        body.push_back('\n');
    }
    const std::string header = section_header(drop.kind, drop.modified);
    check(section == header + "\n" + body + "\n", "section is not header, body, blank line",
          section);

    // Both pending: the commune's section comes first, whole, and the signoff's header starts
    // exactly where it ends, whatever the commune's body holds.
    vesk::DropFile commune = drop;
    commune.kind = DropKind::commune;
    vesk::DropFile signoff = drop;
    signoff.kind = DropKind::signoff;
    const std::string both = vesk::pending_text(commune, signoff);
    const std::string first = vesk::pending_section(commune);
    check(both.starts_with(section_header(DropKind::commune, drop.modified)),
          "first header is not the commune's", both);
    check(both.size() == first.size() + vesk::pending_section(signoff).size() &&
              std::string_view(both)
                  .substr(first.size())
                  .starts_with(section_header(DropKind::signoff, drop.modified)),
          "signoff section does not start where the commune's ends", both);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputReader input(data, size);
    const DropKind kind = (input.byte() & 1U) != 0 ? DropKind::signoff : DropKind::commune;
    const std::size_t name_length = input.byte();
    const std::size_t work_dir_length = input.byte();
    const std::string_view name = input.take(name_length);
    const std::string_view work_dir = input.take(work_dir_length);
    const vesk::FileTime written{std::chrono::nanoseconds(input.int64())};
    const std::string_view body = input.rest();

    const vesk::AgentName agent = check_agent_name(name);
    // The working directory is whatever getcwd gave: any bytes, quotes and line ends included.
    const std::filesystem::path path =
        vesk::drop_file_path(std::filesystem::path("/") / std::string(work_dir), agent, kind);
    check_event_body({kind, agent.str(), path, written, std::string(body)});
    check_sections({kind, path, written, std::string(body), 0, 0});
    return 0;
}
