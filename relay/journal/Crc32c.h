// CRC-32C (Castagnoli), the checksum each journal line ends with: the
// instruction where the processor has it, a table otherwise.
#pragma once
#include <cstdint>
#include <string_view>

namespace relay {

uint32_t Crc32c(std::string_view bytes, uint32_t crc = 0);

}  // namespace relay
