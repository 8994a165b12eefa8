/*
 * Continues a CRC-32 with one ISA-L call, passing size on unsplit.
 */
#include "liblodrin/crc32.h"

#include <isa-l/crc.h>

namespace Lodrin {

uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size) {
    return crc32_gzip_refl(crc, data, size);
}

}  // namespace Lodrin
