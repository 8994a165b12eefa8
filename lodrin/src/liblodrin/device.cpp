/*
 * Keeps a device's variables, tags and alarms in ID-ordered maps, with a vector beside them for
 * lookups while variable IDs are dense. When an ID repeats, the first entry stays.
 */
#include "liblodrin/device.h"

namespace Lodrin {

bool Device::addVariable(std::shared_ptr<DeviceVariable> variable) {
    const uint16_t id = variable->id;
    if (!variables_.emplace(id, variable).second) {
        return false;
    }
    // Dense: the table is at most a few times longer than the map is.
    const size_t highest = variables_.rbegin()->first;
    // With 10 variables the limit is 104: a highest ID of 103 keeps the table, 104 clears it.
    // Later additions may make it dense again, hence the refill from the whole map.
    if (highest < 4 * variables_.size() + 64) {
        if (variableById_.size() <= highest) {
            variableById_.resize(highest + 1);
            for (const auto& entry : variables_) {
                variableById_[entry.first] = entry.second;
            }
        }
        variableById_[id] = std::move(variable);
    } else {
        variableById_.clear();
    }
    return true;
}

std::shared_ptr<DeviceVariable> Device::findVariable(uint16_t id) const {
    if (!variableById_.empty()) {
        // The table reaches the highest ID, so an index past its end is unknown; gaps hold null.
        return id < variableById_.size() ? variableById_[id] : nullptr;
    }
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
