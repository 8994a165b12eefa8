#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace Fenlo {

// What the device page shows of the agent.
struct DevicePageInfo {
    std::string deviceName;
    std::string deviceId;
    bool registered = false;
};

// Answers one request of the web server. Other handlers derive from it.
class DeviceWebServerHandler {
public:
    virtual ~DeviceWebServerHandler() = default;

    // Writes the response body to `body`; `status` and `reason` come in as 200 "OK".
    virtual void handleRequest(const std::string& method, const std::string& path, std::ostream& body,
                               uint16_t& status, std::string& reason);
    // The Content-Type of the responses.
    virtual std::string contentType() const { return "text/html; charset=UTF-8"; }

protected:
    // The agent's own identity and registration; tests substitute their own.
    virtual DevicePageInfo describeDevice();
};

// The page for GET /.
std::string DevicePage(const DevicePageInfo& info);

// `text` with the characters that HTML gives a meaning replaced by character references.
std::string EscapeHtml(const std::string& text);

}  // namespace Fenlo
