// A signal that the C library defines in every mode, though POSIX.1-2008 has no such signal.
#include <signal.h>

int power_signal() {
    return SIGPWR;
}
