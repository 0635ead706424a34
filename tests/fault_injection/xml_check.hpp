#pragma once

// A small checker of XML reports, enough for what GoogleTest writes: is a document well-formed,
// and free of the control characters that XML only tolerates? No validation against a schema, no
// document type declarations.

#include <optional>
#include <string>
#include <string_view>

namespace xml_check {

/// The first problem of `document` as XML 1.0, with its byte offset; none when it is
/// well-formed: valid UTF-8 of characters XML allows, one root element, tags that nest and match,
/// quoted attributes, references that are the predefined entities or name allowed characters,
/// comments, processing instructions and CDATA sections that end. Stricter than XML in one way:
/// DEL and the C1 controls (U+007F..U+009F), which XML discourages, count as problems too, raw or
/// as character references.
std::optional<std::string> first_problem(std::string_view document);

}  // namespace xml_check
