// The hex dump the commands log key hashes and digests with.
#pragma once

#include <cstdint>

// Prints each byte as "0x%02X," followed by a line break after every 16th byte and a blank
// otherwise; nothing for len <= 0, no closing line break after a last partial line.
void krv_u8_printf(const uint8_t* buf, int len);
