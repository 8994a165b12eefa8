#include "processsignals.h"

namespace Fenlo {

int HangupSignal() {
    return 0;
}

}  // namespace Fenlo
