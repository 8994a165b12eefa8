#pragma once

#include <cstddef>
#include <cstdint>

namespace Lodrin {

// The stored records' CRC-32 (the reflected 0x04C11DB7 of gzip and zlib), continued from `crc`
// (0 to start). Built on ISA-L where the platform has it, else on zlib: both give the same values.
uint32_t crc32Update(uint32_t crc, const uint8_t* data, size_t size);

}  // namespace Lodrin
