#pragma once

// Signals that differ between platforms (platform/<name>/processsignals.cpp). SIGINT and SIGTERM
// exist everywhere: on Windows the service stop raises SIGTERM in the process.
namespace Fenlo {

// The signal a closed terminal sends; 0 where the system has none.
int HangupSignal();

}  // namespace Fenlo
