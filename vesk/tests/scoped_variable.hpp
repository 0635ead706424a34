#pragma once

// One variable of this process's environment set (or removed) for a test's length, then put back
// as it was: the platform's own call, so that what the product reads back is what a parent
// would have given it (scoped_variable_posix.cpp, scoped_variable_windows.cpp).

#include <optional>
#include <string>

namespace vesk::testing {

class ScopedVariable {
  public:
    /// Sets `name` to `value` (UTF-8), or removes it for nullopt.
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable();

  private:
    std::string m_name;
    std::optional<std::string> m_before;
};

}  // namespace vesk::testing
