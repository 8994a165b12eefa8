#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "decode.h"

// The device description the push interface sends in reply to "INFO".
namespace PullappModbus {

// Defaults for what the description leaves out.
constexpr uint16_t kDefaultPort = 502;
constexpr int kDefaultUnitId = 1;
constexpr unsigned kDefaultPullDelayMs = 1000;
constexpr unsigned kDefaultTimeoutMs = 1000;
constexpr unsigned kDefaultMaxGap = 8;
// A description beyond this size is not a device description.
constexpr size_t kMaxDescriptionBytes = 1 << 20;

struct VariableDescription {
    uint16_t id = 0;
    std::string address;
    VariableType type;
};

struct DeviceDescription {
    std::string id;
    std::string host;
    uint16_t port = kDefaultPort;
    int unitId = kDefaultUnitId;
    WordOrder wordOrder = WordOrder::Big;
    unsigned maxGap = kDefaultMaxGap;
    unsigned pullDelayMs = kDefaultPullDelayMs;
    unsigned timeoutMs = kDefaultTimeoutMs;
    std::vector<VariableDescription> variables;
};

struct DescriptionResult {
    std::optional<DeviceDescription> device;  // empty when the document as a whole is unusable
    std::string error;
    std::vector<std::string> warnings;  // variables and options that were skipped, one line each
};

DescriptionResult parseDeviceDescription(const std::string& json);

}  // namespace PullappModbus
