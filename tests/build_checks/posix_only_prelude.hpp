// Put in front of each `_posix` source by posix_only_check.cmake. The C library's <signal.h>
// defines the signals Linux has beyond POSIX.1-2008's whatever the feature macros ask for; once
// undefined and poisoned here, any mention of one in the source, in an #ifdef too, is an error on
// its line: which signals a system adds is the business of its own seam.
#include <signal.h>

#undef SIGSTKFLT
#undef SIGPWR
#undef SIGIO
#undef SIGIOT
#undef SIGCLD
#undef SIGWINCH
#pragma GCC poison SIGSTKFLT SIGPWR SIGIO SIGIOT SIGCLD SIGWINCH
