#pragma once

// A stdio stream that keeps what is written to it in memory, for running commands in-process.

#include <stdio.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vesk::testing {

/// An in-memory FILE* (open_memstream): it needs no descriptor, so it keeps working while a test
/// has taken this process's descriptors away.
class CapturedStream {
  public:
    CapturedStream() : m_file(::open_memstream(&m_data, &m_size)) {
        if (m_file == nullptr) {
            throw std::runtime_error("open_memstream");
        }
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    ~CapturedStream() {
        std::fclose(m_file);
        std::free(m_data);
    }

    [[nodiscard]] std::FILE* file() const noexcept { return m_file; }

    /// Everything written so far.
    [[nodiscard]] std::string text() const {
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

  private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_file;
};

}  // namespace vesk::testing
