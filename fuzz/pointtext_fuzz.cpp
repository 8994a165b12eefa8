// Pushed value texts for every point type: a refused text leaves the value as it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "liblodrin/pointvalue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const uint32_t types[] = {1, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Lodrin::PointValue value = Lodrin::PointValue::ofType(1, types[data[0] % 12]);
    const Lodrin::PointValue before = value;
    if (!value.fromText(text) && !(value == before)) {
        __builtin_trap();
    }
    value.toText();
    return 0;
}
