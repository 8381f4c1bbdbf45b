// A byte total that never wraps: the counters' and the statistics' unit.
#pragma once

#include <cstdint>

// A byte total kept as whole millions and the remainder below one million.
struct ByteCount {
    uint32_t millions = 0;  // saturates at 2,147,483,647
    uint32_t units = 0;     // 0 .. 999,999 after every addition
};
