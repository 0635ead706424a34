/* How a contained product ended, as its parent or the init of its namespace reaped it: one
 * write of this record on the status pipe. Shared by the runner (C++) and the init program (C,
 * freestanding), so it holds only fixed-size integers. */
#ifndef SUPPORT_PRODUCT_END_H
#define SUPPORT_PRODUCT_END_H

#include <stdint.h>

enum { product_end_exited = 1, product_end_signalled = 2 };

struct product_end_record {
    int32_t kind;  /* product_end_exited or product_end_signalled */
    int32_t value; /* the exit code, or the signal */
    int64_t peak_memory_kib;
};

#endif
