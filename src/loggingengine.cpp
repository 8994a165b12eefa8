/*
 * Registers a factory that builds a Lodrin::Steward for the host it is handed, starting from the
 * options FromDelays returns.
 */
#include <utility>

#include "application.h"
#include "host.h"
#include "liblodrin/steward.h"

namespace fenlo {

void InstallLoggingEngine() {
    Fenlo::Application::SetStewardFactory([](const Fenlo::LoggingEngineHost& host) {
        Lodrin::Steward::Options options = Lodrin::Steward::Options::FromDelays();
        options.host = host;
        return std::make_shared<Lodrin::Steward>(std::move(options));
    });
}

}  // namespace fenlo
