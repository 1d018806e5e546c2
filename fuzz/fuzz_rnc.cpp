// Fuzzes the RNC unpacker; an input whose last byte is odd is unpacked with a key made of its last bytes.
#include <cstdint>

#include "rnc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int32_t key = -1;
    if (size >= 2 && (data[size - 1] & 1)) key = data[size - 2] | (data[size - 1] << 8);
    rnc_result result;
    const int status = rnc_unpack(data, size, &result, key);
    if (status == rnc_ok) {
        if (result.size != result.header.unpacked_size) __builtin_trap();
        if (rnc_crc16(result.data.get(), result.size) != result.header.unpacked_crc) __builtin_trap();
    } else if (result.data != nullptr) {
        __builtin_trap();  // a failure never hands out output
    }
    return 0;
}
