// This build's product path (see product_path.hpp). VESK_PRODUCT_PATH comes from a header that
// the build generates for each suite executable (tests/cmake/PathHeader.cmake).

#include "product_path.hpp"

#include "vesk_product_path.hpp"

namespace suite {

// constinit: set before any dynamic initialisation, so other globals may copy it.
constinit const std::string_view product_path = VESK_PRODUCT_PATH;

}  // namespace suite
