#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "liblodrin/deviceregistry.h"

namespace Lodrin {

class TransmissionThreadPriv;

// Carries the logged data to the platform's logging broker over MQTT, one device at a time, on a
// thread of its own driven by a small command queue.
class TransmissionThread {
public:
    TransmissionThread(std::shared_ptr<DeviceRegistry> registry, uint16_t connectTimeout, uint16_t keepAlive);
    ~TransmissionThread();
    TransmissionThread(const TransmissionThread&) = delete;
    TransmissionThread& operator=(const TransmissionThread&) = delete;

    void start();
    void stop();
    void connect(const std::string& agentId, const std::string& host, uint16_t port,
                 const std::string& caFile, const std::string& userName, const std::string& password,
                 const std::string& metaTopic, const std::string& metaRealTimeTopic,
                 const std::string& realTimeTopic, const std::string& historicalTopic,
                 const std::string& alarmTopic);
    void disconnect();
    void configChanged();

private:
    std::unique_ptr<TransmissionThreadPriv> d_;
};

}  // namespace Lodrin
