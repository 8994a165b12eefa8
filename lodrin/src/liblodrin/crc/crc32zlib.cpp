#include "liblodrin/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace Lodrin {

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size) {
    // zlib takes its lengths as unsigned int.
    while (size > 0) {
        const auto chunk = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, data, chunk));
        data += chunk;
        size -= chunk;
    }
    return crc;
}

}  // namespace Lodrin
