/*
 * Changes one environment variable for an object's lifetime: the old value is saved before the
 * change, and the destructor passes it back through the same helper.
 */
#include <stdlib.h>

#include <system_error>

#include "scoped_variable.hpp"

namespace vesk::testing {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
    const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    if (rc != 0) {
        throw std::system_error(errno, std::generic_category(), "set " + name);
    }
}

}  // namespace

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
    // Copied before put() runs, since setenv may invalidate getenv's pointer; an unset variable
    // leaves m_before empty, so the destructor removes it.
    if (const char* before = std::getenv(m_name.c_str())) {
        m_before = before;
    }
    put(m_name, value);
}

ScopedVariable::~ScopedVariable() {
    try {
        put(m_name, m_before);
    } catch (const std::system_error&) {
        // Only an invalid name fails, and the constructor set the same name.
    }
}

}  // namespace vesk::testing
