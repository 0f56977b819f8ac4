// The tool's two sources of random bytes: the operating system's, for every AES key, IV and salt
// the tool draws itself, and the C library's rand() sequence, for the filler bytes the formats
// leave to chance (padding, nonces, spare fields), which a run seeded alike must repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace krv {

// Fills buf with n bytes from the operating system's random source; false when it cannot.
// Used for every AES key, IV and salt the tool draws itself.
bool os_random(uint8_t* buf, size_t n);

// One filler byte: the low byte of one std::rand() draw.
uint8_t filler_byte();

// Fills every byte of buf with filler_byte() in order: one std::rand() draw per byte, so the
// bytes are those of the forms `b = std::rand() & 0xFF` and `b = (uint8_t)std::rand()`.
void fill_filler(std::span<uint8_t> buf);

}  // namespace krv
