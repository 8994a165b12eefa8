#include "host.h"

namespace fenlo {

// A build without libsystemd tells no service manager anything.
void InstallServiceManager() {}

}  // namespace fenlo
