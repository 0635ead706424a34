// Windows has no re-parenting of orphans: every process a product starts stays in the product's
// job object, which the runner ends with its run, so there is nothing to become the reaper of.

#include "subreaper.hpp"

namespace support {

void become_child_subreaper() {}

}  // namespace support
