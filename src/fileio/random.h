#pragma once

#include <cstddef>
#include <cstdint>

namespace krv {

// Fills buf with n bytes from the operating system's random source; false when it cannot.
// Used for every AES key, IV and salt the tool draws itself.
bool os_random(uint8_t* buf, size_t n);

}  // namespace krv
