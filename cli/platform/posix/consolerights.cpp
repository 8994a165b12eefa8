/*
 * Returns an empty hint, so there is no advice to show.
 */
#include "consolerights.h"

namespace FenloCtl {

std::string AccessDeniedHint() {
    return std::string();
}

}  // namespace FenloCtl
