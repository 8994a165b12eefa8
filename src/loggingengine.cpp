#include "application.h"
#include "host.h"
#include "liblodrin/steward.h"

namespace fenlo {

void InstallLoggingEngine() {
    Fenlo::Application::SetStewardFactory([] { return std::make_shared<Lodrin::Steward>(); });
}

}  // namespace fenlo
