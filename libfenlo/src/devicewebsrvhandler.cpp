#include "devicewebsrvhandler.h"

#include "apiclient.h"
#include "application.h"
#include "logger.h"

namespace Fenlo {

std::string EscapeHtml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string DevicePage(const DevicePageInfo& info) {
    return "<html><h1>Agent application</h1><p>This agent connects to the remote server platform so your "
           "device can "
           "be accessed remotely.<p id=\"device-name\">Device name: " +
           EscapeHtml(info.deviceName) + "<p id=\"device-id\">Device ID: " + EscapeHtml(info.deviceId) +
           "<p id=\"registration\">Registration: " + (info.registered ? "registered" : "not registered") +
           "</html>";
}

DevicePageInfo DeviceWebServerHandler::describeDevice() {
    DevicePageInfo info;
    info.deviceName = Application::GetDeviceName();
    info.deviceId = Application::GetDeviceId();
    const auto apiClient =
        std::dynamic_pointer_cast<ApiClient>(Application::Instance().GetComponent("apiclient"));
    info.registered = apiClient && !apiClient->GetRegistrationInfo().agentPublicId.empty();
    return info;
}

void DeviceWebServerHandler::handleRequest(const std::string& method, const std::string& path,
                                           std::ostream& body, uint16_t& status, std::string& reason) {
    FENLO_LOG_DEBUG("method=" + method + ", path=" + path);
    if (method == "GET" && path == "/") {
        body << DevicePage(describeDevice());
        return;
    }
    body << "File not found";
    status = 404;
    reason = "NOT FOUND";
}

}  // namespace Fenlo
