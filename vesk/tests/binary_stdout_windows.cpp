// Windows' C runtime writes "\n" to a pipe as "\r\n" (text mode). CTest reads the test list from
// this program's output; a "\r" left on each name would make every case's filter match nothing.
// So the standard streams are binary from the start, as they are on POSIX.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

struct BinaryStandardStreams {
    BinaryStandardStreams() {
        // _setmode fails only for a descriptor that is not open; then nothing reads it anyway.
        static_cast<void>(::_setmode(::_fileno(stdout), _O_BINARY));
        static_cast<void>(::_setmode(::_fileno(stderr), _O_BINARY));
    }
};

const BinaryStandardStreams k_binary_standard_streams;

}  // namespace
