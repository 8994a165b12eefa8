/*
 * Gives SIGHUP as the hangup signal on this platform.
 */
#include <csignal>

#include "processsignals.h"

namespace Fenlo {

int HangupSignal() {
    return SIGHUP;
}

}  // namespace Fenlo
