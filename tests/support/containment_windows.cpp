#include <string>

#include "containment.hpp"

namespace support {

WriteLayers write_layers() noexcept {
    // Nothing confines a product's writes on Windows here (see containment_summary).
    return WriteLayers{};
}

std::string containment_summary() {
    // Only what the runner sets up and can show: a job object ends everything in it. The rest
    // of what the Linux layers give has no counterpart here that holds (a job's memory limit and
    // restricted tokens are not enforced everywhere this runs), so none is claimed.
    return "products run in job objects of their own (killed on close, no breakaway allowed): "
           "what a product starts ends with its job at its limit or at the end of its run; "
           "writes are not confined, memory is not bounded, and there is no network or IPC "
           "isolation";
}

}  // namespace support
