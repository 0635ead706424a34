#pragma once

// Whether a text holds another: what most checks of a child's output ask.

#include <string_view>

namespace test_common {

/// Whether `part` occurs in `text`, at any position.
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace test_common
