#include "liblodrin/device.h"

namespace Lodrin {

bool Device::addVariable(std::shared_ptr<DeviceVariable> variable) {
    const uint16_t id = variable->id;
    return variables_.emplace(id, std::move(variable)).second;
}

std::shared_ptr<DeviceVariable> Device::findVariable(uint16_t id) const {
    auto it = variables_.find(id);
    return it == variables_.end() ? nullptr : it->second;
}

std::shared_ptr<DeviceVariable> Device::findVariableByAddress(const std::string& address) const {
    for (const auto& entry : variables_) {
        if (entry.second->address == address) {
            return entry.second;
        }
    }
    return nullptr;
}

bool Device::addTag(std::shared_ptr<DeviceTag> tag) {
    if (!tags_.emplace(tag->id, tag).second) {
        return false;
    }
    tagsByVariable_.emplace(tag->variable, std::move(tag));
    return true;
}

std::shared_ptr<DeviceTag> Device::findTag(uint16_t id) const {
    auto it = tags_.find(id);
    return it == tags_.end() ? nullptr : it->second;
}

bool Device::addAlarm(std::shared_ptr<DeviceAlarm> alarm) {
    const std::string id = alarm->id;
    return alarms_.emplace(id, std::move(alarm)).second;
}

}  // namespace Lodrin
