#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "livestatus.h"

namespace Fenlo {

// What the device page shows of the agent.
struct DevicePageInfo {
    std::string deviceName;
    std::string deviceId;
    bool registered = false;
    // The operator's status lines as (label, text), as the console client prints them.
    std::vector<std::pair<std::string, std::string>> status;
};

// Answers one request of the web server. Other handlers derive from it.
class DeviceWebServerHandler {
public:
    // scriptDirectory holds jquery/ and jquery-flot/ as Debian installs them; the page draws its
    // plots with them and loads nothing from elsewhere.
    explicit DeviceWebServerHandler(std::string scriptDirectory = kScriptDirectory);
    virtual ~DeviceWebServerHandler() = default;

    // Writes the response body to `body`; `status` and `reason` come in as 200 "OK".
    virtual void handleRequest(const std::string& method, const std::string& path, std::ostream& body,
                               uint16_t& status, std::string& reason);
    // The Content-Type of the responses.
    virtual std::string contentType() const { return "text/html; charset=UTF-8"; }

    static constexpr const char* kScriptDirectory = "/usr/share/javascript";
    // No library file the page needs comes near this; anything larger is not one of them.
    static constexpr size_t kMaxScriptSize = 4 * 1024 * 1024;

protected:
    // The agent's own identity, registration and status; tests substitute their own.
    virtual DevicePageInfo describeDevice();
    // What the logging engine's history gained after the cursor.
    virtual LiveUpdate liveUpdate(uint64_t since);

private:
    bool serveScript_(const std::string& path, std::ostream& body);

    const std::string scriptDirectory_;
};

// The page for GET /.
std::string DevicePage(const DevicePageInfo& info);

// The answer to GET /status.json: the status lines and what the history gained.
std::string DeviceStatusJson(const std::vector<std::pair<std::string, std::string>>& status,
                             const LiveUpdate& update);

// `text` with the characters that HTML gives a meaning replaced by character references.
std::string EscapeHtml(const std::string& text);

}  // namespace Fenlo
