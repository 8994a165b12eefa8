/*
 * Adds variables to a Device in several patterns of IDs, then looks up all 65536 possible IDs and
 * requires findVariable to agree with the variables() map.
 */
#include "liblodrin/device.h"

#include <vector>

#include <gtest/gtest.h>

using namespace Lodrin;

TEST(Device, FindsEveryVariableByIdWhateverItsIdsSpread) {
    struct Case {
        const char* name;
        std::vector<uint16_t> ids;  // added in this order
    };
    const std::vector<Case> cases = {
        {"dense from one", {1, 2, 3, 4, 5}},
        {"dense out of order", {5, 3, 1, 4, 2}},
        {"from zero", {0, 1}},
        {"sparse", {1, 40000, 65535}},
        {"dense, then one far off, then dense again", {1, 2, 3, 9000, 4, 5}},
        {"far off first", {60000, 1, 2}},
    };
    for (const Case& c : cases) {
        Device device;
        for (uint16_t id : c.ids) {
            auto v = std::make_shared<DeviceVariable>();
            v->id = id;
            ASSERT_TRUE(device.addVariable(v)) << c.name;
        }
        // A second variable with a taken ID must be refused and must not replace the first; the
        // pointer comparison below would show a replacement.
        auto duplicate = std::make_shared<DeviceVariable>();
        duplicate->id = c.ids.front();
        EXPECT_FALSE(device.addVariable(duplicate)) << c.name;
        // The counter is wider than an ID because a uint16_t would wrap from 65535 to 0 and the
        // loop would never end.
        for (uint32_t id = 0; id <= 65535; ++id) {
            const auto found = device.findVariable(static_cast<uint16_t>(id));
            const bool added = device.variables().count(static_cast<uint16_t>(id)) != 0;
            ASSERT_EQ(found != nullptr, added) << c.name << " ID " << id;
            if (found) {
                EXPECT_EQ(found->id, id) << c.name;
                EXPECT_NE(found, duplicate) << c.name;
            }
        }
    }
}
