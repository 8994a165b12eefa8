/*
 * Gives typed access to the text values of one configuration section that describes the outbound
 * proxy. Queries read the section on each call and setters write straight to it, so two queries in
 * a row may see different edits. Setters do not announce anything; the caller raises notifyChanged
 * after its last change.
 */
#include "proxymanager.h"

#include <utility>

namespace Fenlo {

const char* const ProxyManager::kSectionName = "cirrane.fenlo.wan_proxy";

ProxyManager::ProxyManager(const std::shared_ptr<ConfigFile>& file, EventSink sink)
    : ProxyManager(ConfigFileSection(file, kSectionName), std::move(sink)) {}

ProxyManager::ProxyManager(ConfigFileSection section, EventSink sink)
    : section_(std::move(section)), sink_(std::move(sink)) {}

std::string ProxyManager::type() const {
    return section_.GetValue("type");
}
std::string ProxyManager::host() const {
    return section_.GetValue("host");
}
std::string ProxyManager::port() const {
    return section_.GetValue("port");
}
std::string ProxyManager::authType() const {
    return section_.GetValue("authtype");
}
std::string ProxyManager::username() const {
    return section_.GetValue("username");
}
std::string ProxyManager::password() const {
    return section_.GetValue("password");
}

// Accepts digits only, so "+80" or " 80" gives 0. The range test inside the loop keeps the value
// at 65535 or less before each multiplication, so a long text cannot overflow: "65536" is refused
// at its fifth digit.
uint16_t ProxyManager::portNumber() const {
    const std::string text = port();
    if (text.empty()) {
        return 0;
    }
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 0xFFFF) {
            return 0;
        }
    }
    return static_cast<uint16_t>(value);
}

// A type other than "http" and "socks5" still counts as enabled, while isHttp and isSocks5 are
// both false. The comparisons are case-sensitive.
bool ProxyManager::isEnabled() const {
    return !type().empty();
}
bool ProxyManager::isHttp() const {
    return type() == "http";
}
bool ProxyManager::isSocks5() const {
    return type() == "socks5";
}

bool ProxyManager::hasAuth() const {
    // Read once, so both tests see the same value.
    const std::string auth = authType();
    return !auth.empty() && auth != "none";
}

bool ProxyManager::isBasicAuth() const {
    return authType() == "basic";
}
bool ProxyManager::isNtlmAuth() const {
    return authType() == "ntlm";
}

void ProxyManager::setType(const std::string& type) {
    section_.SetValue("type", type);
}
void ProxyManager::setHost(const std::string& host) {
    section_.SetValue("host", host);
}
void ProxyManager::setPort(const std::string& port) {
    section_.SetValue("port", port);
}

void ProxyManager::setPort(int port) {
    // 70000 stores the empty text, which portNumber reads back as 0.
    section_.SetValue("port", port >= 0 && port <= 0xFFFF ? std::to_string(port) : std::string());
}

void ProxyManager::setAuthType(const std::string& authType) {
    section_.SetValue("authtype", authType);
}
void ProxyManager::setUsername(const std::string& username) {
    section_.SetValue("username", username);
}
void ProxyManager::setPassword(const std::string& password) {
    section_.SetValue("password", password);
}

void ProxyManager::notifyChanged() {
    // The sink is optional, and calling an empty std::function would throw. It runs on the
    // caller's thread.
    if (sink_) {
        sink_("proxymanager", "proxychanged");
    }
}

}  // namespace Fenlo
