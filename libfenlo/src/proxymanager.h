#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "configfile.h"

namespace Fenlo {

// The agent's single outbound proxy setting. Nothing is cached: every query reads the section
// afresh, so an edited configuration file takes effect at the next use. Safe from any thread
// through the configuration file's own lock.
class ProxyManager {
public:
    // Receives (component, event) for notifyChanged: the application's event queue; none in tests.
    using EventSink = std::function<void(const std::string& component, const std::string& event)>;

    static const char* const kSectionName;  // "cirrane.fenlo.wan_proxy"

    explicit ProxyManager(const std::shared_ptr<ConfigFile>& file, EventSink sink = EventSink());
    explicit ProxyManager(ConfigFileSection section, EventSink sink = EventSink());

    std::string type() const;
    std::string host() const;
    std::string port() const;
    std::string authType() const;
    std::string username() const;
    std::string password() const;

    // The "port" text as an unsigned 16-bit number; 0 when empty or not a number in range.
    uint16_t portNumber() const;

    bool isEnabled() const;
    bool isHttp() const;
    bool isSocks5() const;
    bool hasAuth() const;
    bool isBasicAuth() const;
    bool isNtlmAuth() const;

    void setType(const std::string& type);
    void setHost(const std::string& host);
    void setPort(const std::string& port);
    // Stores the decimal text, or the empty text for a number outside 0..65535.
    void setPort(int port);
    void setAuthType(const std::string& authType);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);

    // Raises "proxychanged" of "proxymanager".
    void notifyChanged();

private:
    ConfigFileSection section_;
    EventSink sink_;
};

}  // namespace Fenlo
