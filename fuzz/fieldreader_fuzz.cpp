// Length-prefixed fields: every read stays inside the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "stringhelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Fenlo::FieldReader reader(text);
    std::string field;
    // At most 64 reads, so the loop ends even if no read reports an error.
    for (int i = 0; i < 64 && !reader.HasError(); ++i) {
        reader.Read(field);
        // A position equal to the size is allowed: the text is used up.
        if (reader.GetPosition() > text.size()) {
            __builtin_trap();
        }
    }
    return 0;
}
